/*
 * Translates between the model server's JSON text and the program's own values. Decoding walks
 * from the parsed root down to choices and usage, passing the first error up, so a caller gets a
 * whole response or none. Request bodies take the opposite path and are appended piece by piece to
 * one string. Both body writers share one routine for the message list and differ in what they add
 * after "stream".
 */
#include "llm/wire_format.h"

#include <span>

namespace quirevo {

Json ToJson(const ChatResponse& response) {
  Json out = Json::object();
  out["id"] = response.ID;
  if (response.Choices) {
    Json choices = Json::array();
    for (const ChatChoice& c : *response.Choices) {
      Json choice = Json::object();
      choice["message"] = Json{{"content", c.Content}};
      // The key is written even without a reason, as null, so a client finds it in every choice.
      choice["finish_reason"] = c.FinishReason ? Json(*c.FinishReason) : Json(nullptr);
      choices.push_back(std::move(choice));
    }
    out["choices"] = std::move(choices);
  } else {
    // Null stands for a list that was absent or null upstream; a list that was there but empty is
    // written as [] by the branch above.
    out["choices"] = nullptr;
  }
  out["usage"] = Json{{"prompt_tokens", response.Usage.PromptTokens},
                      {"completion_tokens", response.Usage.CompletionTokens}};
  return out;
}

namespace {

// Returns a Status, so functions that return a Result take the error out of it and wrap it again.
Status TypeError(std::string_view what) {
  return Failf("json: cannot unmarshal {} of the wrong type", what);
}

// The member of an object that is present and not null, or nullptr.
const Json* Present(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// One item of "choices"; a null item is an empty choice.
Result<ChatChoice> DecodeChoice(const Json& item) {
  ChatChoice choice;
  if (item.is_null()) return choice;
  if (!item.is_object()) return std::unexpected(TypeError("choice").error());
  if (const Json* msg = Present(item, "message")) {
    if (!msg->is_object()) return std::unexpected(TypeError("message").error());
    QUIREVO_TRY(JsonFields(*msg).String("content", choice.Content));
  }
  QUIREVO_TRY(JsonFields(item).String("finish_reason", choice.FinishReason));
  return choice;
}

// One bad item fails the whole list. Null items keep their place: [null] gives one choice with
// empty content and no finish reason.
Result<std::vector<ChatChoice>> DecodeChoices(const Json& choices) {
  if (!choices.is_array()) return std::unexpected(TypeError("choices").error());
  std::vector<ChatChoice> out;
  out.reserve(choices.size());
  for (const Json& item : choices) out.push_back(QUIREVO_TRY(DecodeChoice(item)));
  return out;
}

// Fills out in place, so an error at the second count can leave the first already set; the caller
// then drops the whole response.
Status DecodeUsage(const Json& usage, Usage& out) {
  if (!usage.is_object()) return TypeError("usage");
  QUIREVO_TRY(JsonFields(usage).Int("prompt_tokens", out.PromptTokens));
  QUIREVO_TRY(JsonFields(usage).Int("completion_tokens", out.CompletionTokens));
  return Ok();
}

}  // namespace

Result<ChatResponse> DecodeChatResponse(std::string_view body) {
  auto root = QUIREVO_TRY(ParseFirstJSON(body));
  ChatResponse out;
  // A body that is just null decodes to an empty response, not an error.
  if (root.is_null()) return out;
  if (!root.is_object()) return std::unexpected(TypeError("response").error());
  QUIREVO_TRY(JsonFields(root).String("id", out.ID));
  if (const Json* choices = Present(root, "choices"))
    out.Choices = QUIREVO_TRY(DecodeChoices(*choices));
  if (const Json* usage = Present(root, "usage")) QUIREVO_TRY(DecodeUsage(*usage, out.Usage));
  return out;
}

// The views point into the vector's elements, so adding to or removing from the vector can leave
// them dangling.
std::vector<MessageView> Views(const std::vector<ChatMessage>& messages) {
  std::vector<MessageView> views;
  views.reserve(messages.size());
  for (const ChatMessage& m : messages)
    views.push_back({m.Role, m.Content, &m.RawContent, &m.Extra});
  return views;
}

namespace {

// Appends the JSON list of {"role", "content"} objects sent upstream. Prompts of indexing run to
// tens of kilobytes and thousands of them are sent per file, so request bodies are written
// directly: each prompt is escaped once into the body and never copied into a document first.
void AppendMessages(std::string& out, std::span<const MessageView> messages) {
  // An estimate that spares regrowth: 2 for the brackets, then per message its text, an eighth of
  // the content for escapes, and 32 for keys and punctuation, which take 25 with the comma. Role
  // "user" with 800 bytes of content counts 4 + 800 + 100 + 32 = 936. Raw content and extra keys
  // are not counted; the string grows for them.
  size_t size = 2;
  for (const MessageView& m : messages)
    size += m.role.size() + m.content.size() + m.content.size() / 8 + 32;
  out.reserve(out.size() + size);
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageView& m = messages[i];
    if (i > 0) out += ',';
    out += "{\"role\":";
    AppendJSONString(out, m.role);
    out += ",\"content\":";
    // Two tests, as the pointer may be null and the optional it points to may be empty.
    if (m.raw_content != nullptr && m.raw_content->has_value()) {
      out += WriteJSON(**m.raw_content);
    } else {
      AppendJSONString(out, m.content);
    }
    if (m.extra != nullptr && m.extra->is_object()) {
      for (const auto& [key, value] : m.extra->items()) {
        out += ',';
        AppendJSONString(out, key);
        out += ':';
        out += WriteJSON(value);
      }
    }
    out += '}';
  }
  out += ']';
}

// Appends `,"key":value` when the setting is given.
void AppendOption(std::string& out, std::string_view key, const std::optional<double>& value) {
  // Tests presence, not value, so a setting of 0 is still sent. The key is appended unescaped and
  // must need no escaping.
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += WriteJSON(Json(*value));
}

}  // namespace

std::string ChatRequestBody(std::string_view model, std::span<const MessageView> messages,
                            const ChatOptions* options) {
  std::string out = "{\"model\":";
  AppendJSONString(out, model);
  out += ",\"messages\":";
  AppendMessages(out, messages);
  out += ",\"stream\":false";
  if (options != nullptr) {
    AppendOption(out, "temperature", options->Temperature);
    AppendOption(out, "top_p", options->TopP);
    AppendOption(out, "presence_penalty", options->PresencePenalty);
    AppendOption(out, "frequency_penalty", options->FrequencyPenalty);
  }
  out += '}';
  return out;
}

std::string PassThroughBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            bool stream, const Json& passed) {
  std::string out = "{\"model\":";
  AppendJSONString(out, model);
  out += ",\"messages\":";
  // The temporary vector of views lives until the call returns, which is as long as the span over
  // it is used.
  AppendMessages(out, Views(messages));
  out += stream ? ",\"stream\":true" : ",\"stream\":false";
  // The keys must not include "model", "messages" or "stream": nothing here filters them, and a
  // repeated one would appear twice in the body. Anything but an object adds nothing.
  if (passed.is_object()) {
    for (const auto& [key, value] : passed.items()) {
      out += ',';
      AppendJSONString(out, key);
      out += ':';
      out += WriteJSON(value);
    }
  }
  out += '}';
  return out;
}

}  // namespace quirevo
