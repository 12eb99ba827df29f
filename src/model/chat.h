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

// One message of a conversation as sent upstream.
struct ChatMessage {
  std::string Role;
  std::string Content;
  bool operator==(const ChatMessage&) const = default;
};

// Optional sampling settings; an absent field is not sent.
struct ChatOptions {
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
};

// One client message.
struct Message {
  std::string Role;
  std::string Content;
};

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
};

// Decodes the first JSON value of a request body. Unknown keys are ignored, keys match without
// regard to letter case, null leaves a field empty, and a value of the wrong type is an error.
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
