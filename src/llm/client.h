// The upstream chat-completions client: whole exchanges (Chat, ChatSimple) over HTTPS with
// libcurl. One Client serves the whole process; its fields are read-only after construction
// and every method may run on many threads at once (connections are shared and reused).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// Decodes an upstream answer; unknown keys are ignored, wrong types are errors.
Result<ChatResponse> DecodeChatResponse(std::string_view body);

class ConnectionPool;

struct Client {
  Client(std::string base_url, std::string api_key, std::string model);

  std::string BaseURL;  // without trailing slash; "/chat/completions" is appended
  std::string APIKey;   // sent as a bearer token, never logged
  std::string Model;    // model id of every request made by Chat

  // Sends one whole exchange with the configured model and "stream": false. Fails with
  // "marshal request: ", "create request: ", "send request: ", "API error %d: %s" or
  // "decode response: " messages.
  Result<ChatResponse> Chat(const std::vector<ChatMessage>& messages,
                            const ChatOptions* options) const;

  // Sends a system and a user message and returns the first choice's content unchanged.
  // Fails like Chat, or with "no choices in response".
  Result<std::string> ChatSimple(std::string_view system_prompt, std::string_view user_prompt) const;

  std::shared_ptr<ConnectionPool> pool;  // shared connection cache of all exchanges
};

// The upstream body of a streamed exchange: the client's messages and settings with the given
// model and "stream": true, keys in alphabetical order.
std::string StreamRequestBody(const std::string& model, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options);

// What the receiver of a response body wants after the bytes it was just given.
enum class Receive {
  kMore,    // the next bytes, as they arrive
  kFinish,  // nothing more: the rest of the response is read and dropped (within kMaxDrain bytes
            // and kDrainTime), so the connection can serve the next exchange
  kStop,    // nothing more, at once: the connection is given up
};

// Receives response bytes as they arrive.
using BodyReceiver = std::function<Receive(std::string_view)>;

// How much of a response may follow the point where its receiver finished; beyond it the
// connection is given up rather than waited for (the time is looked at about once a second).
inline constexpr size_t kMaxDrain = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{200};

struct ExchangeResult {
  long status = 0;
  std::string body;  // the whole body, unless a receiver consumed a 200 body
};

// Posts a JSON body to BaseURL + "/chat/completions" with the bearer key. A 200 body goes to
// on_200 when given (its kFinish and kStop end the exchange without an error); any other body is
// collected. Fails with "create request: " or "send request: " when no response arrives.
Result<ExchangeResult> PostChatCompletions(const Client& client, const std::string& body,
                                           const BodyReceiver& on_200);

}  // namespace quirevo
