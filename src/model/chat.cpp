/*
 * Reads a chat-completions request body into a ChatCompletionRequest and writes completion chunks
 * as JSON. Decoding goes from the body to each message and then to its content; the first failing
 * step ends it, so a caller gets a whole request or an error, not a half-filled one. Keys outside
 * the message's role and content, or the body's model, messages and stream, are kept as sent in
 * Extra and Passed. Nothing is shared between calls.
 */
#include "model/chat.h"

#include <cctype>
#include <limits>

namespace quirevo {
namespace {

// Must match keys as loosely as FindKey does: if "Role" were read as the role but not skipped
// here, it would also be copied into Extra.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters for keys beyond ASCII: tolower is undefined for a negative char other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a message's content: text, null, or a list of parts whose text parts are joined.
Status ReadContent(const Json& message, Message& out) {
  const Json* v = FindKey(message, "content");
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    // An engaged optional holding null, which records that the client sent null; a missing key
    // leaves RawContent unset.
    out.RawContent = Json(nullptr);
    return Ok();
  }
  if (v->is_string()) {
    out.Content = v->get<std::string>();
    return Ok();
  }
  if (!v->is_array()) return Fail("json: content must be text or a list of parts");
  std::string text;
  bool first = true;
  for (const Json& part : *v) {
    if (!part.is_object()) return Fail("json: a content part must be an object");
    const Json* type = FindKey(part, "type");
    if (type == nullptr || !type->is_string()) return Fail("json: a content part needs a type");
    // Other parts add nothing to Content but are not lost: RawContent keeps the whole list.
    if (type->get_ref<const std::string&>() != "text") continue;
    const Json* t = FindKey(part, "text");
    if (t == nullptr || !t->is_string()) return Fail("json: a text part needs its text");
    // A flag rather than a test for empty text, so that the parts "" and "b" still get the line
    // feed between them.
    if (!first) text += '\n';
    text += t->get_ref<const std::string&>();
    first = false;
  }
  out.Content = std::move(text);
  out.RawContent = *v;
  return Ok();
}

Result<Message> ReadMessage(const Json& m) {
  Message msg;
  if (m.is_null()) return msg;
  if (!m.is_object()) return Fail("json: a message must be an object");
  QUIREVO_TRY(JsonFields(m).String("role", msg.Role));
  QUIREVO_TRY(ReadContent(m, msg));
  for (const auto& [key, value] : m.items()) {
    if (SameKey(key, "role") || SameKey(key, "content")) continue;
    // Made an object only at the first other key, so Extra stays null for a message with just role
    // and content.
    if (msg.Extra.is_null()) msg.Extra = Json::object();
    msg.Extra[key] = value;
  }
  return msg;
}

Status ReadMessages(const Json& root, std::vector<Message>& out) {
  const Json* msgs = FindKey(root, "messages");
  if (msgs == nullptr || msgs->is_null()) return Ok();
  if (!msgs->is_array()) return Fail("json: messages must be a list");
  out.reserve(msgs->size());
  for (const Json& m : *msgs) out.push_back(QUIREVO_TRY(ReadMessage(m)));
  return Ok();
}

Status ReadStream(const Json& root, bool& out) {
  const Json* st = FindKey(root, "stream");
  if (st == nullptr || st->is_null()) return Ok();
  if (!st->is_boolean()) return Fail("json: stream must be a boolean");
  out = st->get<bool>();
  return Ok();
}

// The sampling settings read here; they are passed upstream as sent (see Passed).
Status ReadSampling(const Json& root, ChatCompletionRequest& req) {
  for (auto [key, field] :
       {std::pair{"temperature", &req.Temperature}, std::pair{"top_p", &req.TopP},
        std::pair{"presence_penalty", &req.PresencePenalty},
        std::pair{"frequency_penalty", &req.FrequencyPenalty}}) {
    QUIREVO_TRY(JsonFields(root).Float(key, *field));
  }
  return JsonFields(root).Int("max_tokens", req.MaxTokens);
}

}  // namespace

Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body) {
  auto root = QUIREVO_TRY(ParseFirstJSON(body));
  ChatCompletionRequest req;
  if (root.is_null()) return req;
  if (!root.is_object()) return Fail("json: cannot unmarshal into ChatCompletionRequest");

  QUIREVO_TRY(JsonFields(root).String("model", req.Model));
  QUIREVO_TRY(ReadMessages(root, req.Messages));
  QUIREVO_TRY(ReadStream(root, req.Stream));
  QUIREVO_TRY(ReadSampling(root, req));
  // The sampling settings are not skipped: "temperature" ends up both in req.Temperature and in
  // Passed.
  for (const auto& [key, value] : root.items()) {
    if (SameKey(key, "model") || SameKey(key, "messages") || SameKey(key, "stream")) continue;
    req.Passed[key] = value;
  }
  return req;
}

Json ToJson(const SSEChunk& chunk) {
  Json choices = Json::array();
  for (const Choice& c : chunk.Choices) {
    Json choice = Json::object();
    choice["index"] = c.Index;
    if (c.Delta) {
      Json delta = Json::object();
      // Empty strings are left out, so a Delta with neither becomes {}, while an unset Delta
      // writes no key at all.
      if (!c.Delta->Role.empty()) delta["role"] = c.Delta->Role;
      if (!c.Delta->Content.empty()) delta["content"] = c.Delta->Content;
      choice["delta"] = std::move(delta);
    }
    choice["finish_reason"] = c.FinishReason ? Json(*c.FinishReason) : Json(nullptr);
    choices.push_back(std::move(choice));
  }
  Json out = Json::object();
  out["id"] = chunk.ID;
  out["object"] = chunk.Object;
  out["created"] = chunk.Created;
  out["model"] = chunk.Model;
  out["choices"] = std::move(choices);
  return out;
}

}  // namespace quirevo
