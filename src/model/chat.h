// Chat records shared by the endpoint, the pipeline and the upstream client, and the
// client-facing JSON forms of the chat-completions API. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// One message of a conversation as sent upstream. Its moves do not throw: the check cannot see
// through the JSON library's internal assertions.
struct ChatMessage {  // NOLINT(bugprone-exception-escape)
  std::string Role;
  std::string Content;
  // The content as the client sent it when it was not text (a list of parts, or null); written
  // upstream in place of Content.
  std::optional<Json> RawContent;
  // The message's other keys as the client sent them (name, tool_calls, tool_call_id, ...): an
  // object, or null when there are none.
  Json Extra;
  bool operator==(const ChatMessage&) const = default;
};

// Optional sampling settings; an absent field is not sent.
struct ChatOptions {
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
};

// One client message, the same record: Content is text or a list of parts; the text parts,
// joined by line feeds, are its Content (where file references are found).
using Message = ChatMessage;

// The body of a chat-completions request.
struct ChatCompletionRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<int64_t> MaxTokens;
  // Every other key of the body as the client sent it, in its order, for the upstream.
  Json Passed = Json::object();
};

// Decodes the first JSON value of a request body. Keys match without regard to letter case,
// null leaves a field empty, and a value of the wrong type is an error. A message's content is
// text or a list of parts, each an object with a "type" ("text" parts need a "text").
// Keys other than "model", "messages" and "stream" are also kept in Passed.
Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body);

struct Delta {
  std::string Role;
  std::string Content;
};

struct Choice {
  int Index = 0;
  std::optional<::quirevo::Delta> Delta;
  std::optional<std::string> FinishReason;
};

// A completion chunk written by the endpoint itself (its error event).
struct SSEChunk {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<Choice> Choices;
};

Json ToJson(const SSEChunk& chunk);

}  // namespace quirevo
