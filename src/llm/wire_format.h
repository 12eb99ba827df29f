// The wire format of the model server's chat-completions API: the request bodies this server
// sends and the decoding of a whole answer. Pure functions over values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/chat.h"
#include "util/error.h"
#include "util/json.h"

namespace quirevo {

struct ChatChoice {
  std::string Content;  // the choice's message content
  std::optional<std::string> FinishReason;
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

// The parsed body of a whole upstream answer; only these keys are read.
struct ChatResponse {
  std::string ID;
  std::optional<std::vector<ChatChoice>> Choices;  // absent or null upstream: written as null
  ::quirevo::Usage Usage;
};

// Writes the answer as the client-facing JSON: "id", "choices" and "usage" only.
Json ToJson(const ChatResponse& response);

// Decodes an upstream answer; unknown keys are ignored, wrong types are errors (kind
// kInvalidInput from the parser, kInternal for a key of the wrong type).
Result<ChatResponse> DecodeChatResponse(std::string_view body);

// One message of a request body, as views into text the caller keeps.
struct MessageView {
  std::string_view role;
  std::string_view content;
  const std::optional<Json>* raw_content = nullptr;  // written instead of content when set
  const Json* extra = nullptr;                       // further keys of the message
};

// Views of the messages, valid while they are.
std::vector<MessageView> Views(const std::vector<ChatMessage>& messages);

// The body of a whole exchange: "model", "messages", "stream": false and the sampling settings
// that options gives (none when null).
std::string ChatRequestBody(std::string_view model, std::span<const MessageView> messages,
                            const ChatOptions* options);

// The upstream body of a client's request: "model", the prepared messages and "stream", then
// every other key the client sent (passed), unchanged and in its order.
std::string PassThroughBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            bool stream, const Json& passed);

}  // namespace quirevo
