#include "model/chat.h"

#include <limits>

namespace quirevo {
namespace {

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Failf("json: cannot unmarshal into field {} of type string", key);
  out = v->get<std::string>();
  return Ok();
}

Status ReadFloat(const Json& object, std::string_view key, std::optional<double>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Failf("json: cannot unmarshal into field {} of type float64", key);
  out = v->get<double>();
  return Ok();
}

Status ReadInt(const Json& object, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  return Failf("json: cannot unmarshal into field {} of type int", key);
}

}  // namespace

Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body) {
  auto parsed = ParseFirstJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  ChatCompletionRequest req;
  if (root.is_null()) return req;
  if (!root.is_object()) return Fail("json: cannot unmarshal into ChatCompletionRequest");

  if (auto s = ReadString(root, "model", req.Model); !s) return std::unexpected(s.error());
  if (const Json* msgs = FindKey(root, "messages"); msgs != nullptr && !msgs->is_null()) {
    if (!msgs->is_array()) return Fail("json: messages must be a list");
    for (const Json& m : *msgs) {
      Message msg;
      if (m.is_null()) {
        req.Messages.push_back(msg);
        continue;
      }
      if (!m.is_object()) return Fail("json: a message must be an object");
      if (auto s = ReadString(m, "role", msg.Role); !s) return std::unexpected(s.error());
      if (auto s = ReadString(m, "content", msg.Content); !s) return std::unexpected(s.error());
      req.Messages.push_back(std::move(msg));
    }
  }
  if (const Json* st = FindKey(root, "stream"); st != nullptr && !st->is_null()) {
    if (!st->is_boolean()) return Fail("json: stream must be a boolean");
    req.Stream = st->get<bool>();
  }
  for (auto [key, field] : {std::pair{"temperature", &req.Temperature},
                            std::pair{"top_p", &req.TopP},
                            std::pair{"presence_penalty", &req.PresencePenalty},
                            std::pair{"frequency_penalty", &req.FrequencyPenalty}}) {
    if (auto s = ReadFloat(root, key, *field); !s) return std::unexpected(s.error());
  }
  if (auto s = ReadInt(root, "max_tokens", req.MaxTokens); !s) return std::unexpected(s.error());
  return req;
}

Json ToJson(const SSEChunk& chunk) {
  Json choices = Json::array();
  for (const Choice& c : chunk.Choices) {
    Json choice = Json::object();
    choice["index"] = c.Index;
    if (c.Delta) {
      Json delta = Json::object();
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
