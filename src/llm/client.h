// The upstream chat-completions client: whole exchanges (Chat, ChatSimple) over HTTPS with
// libcurl. One Client serves the whole process; its fields are read-only after construction
// and every method may run on many threads at once (connections are shared and reused).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/call_limit.h"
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

// How long an exchange may wait at each stage. A reasoning model may think for minutes before
// its first byte, so those limits are generous; the connection itself must come quickly.
struct UpstreamLimits {
  std::chrono::seconds connect{10};      // TCP and TLS handshake
  std::chrono::seconds first_byte{600};  // from sending the request to the first response byte
  std::chrono::seconds idle{300};        // between two arrivals of response bytes
  std::chrono::seconds total{3600};      // the whole exchange
};

// The status of an exchange given up because nobody waits for its answer any more.
inline constexpr int kStatusClientGone = 499;

// The upstream model service. Built once at start and immutable after; safe on any thread (the
// pool of handles it shares has its own locks).
struct Client {
  Client(std::string base_url, std::string api_key, std::string model, UpstreamLimits limits = {});

  const std::string BaseURL;  // without trailing slash; "/chat/completions" is appended
  const std::string APIKey;   // sent as a bearer token, never logged; empty sends no Authorization
  const std::string Model;    // model id of every request made by Chat
  const UpstreamLimits Limits;
  // Ends every exchange of this client within moments once stopped ("send request: cancelled",
  // status kStatusClientGone). The process-wide client has none; a request binds its own.
  const std::stop_token Stop;
  // The context window of Model in tokens, 0 when unknown; indexing and retrieval shape their
  // prompts to fit it. The process-wide client has none; a request binds the window it found.
  const int64_t ContextTokens = 0;
  // A share of the cap on calls in flight that this client's calls keep within (none: only the
  // cap). Background work gets one, so that questions always find most places free.
  const std::shared_ptr<UpstreamCallShare> Share;

  // Returns a copy sharing the connections whose exchanges end when stop is requested.
  Client WithStop(std::stop_token stop) const;
  // Returns a copy sharing the connections whose prompts are shaped for a window of tokens.
  Client WithContextTokens(int64_t tokens) const;

  // Returns a copy sharing the connections whose Chat and ChatSimple ask this model.
  Client WithModel(std::string model) const;
  // Returns a copy sharing the connections whose calls keep within the share.
  Client WithShare(std::shared_ptr<UpstreamCallShare> share) const;

  // How many calls a list of this client's calls may usefully start at once: the cap, or the
  // share when it is smaller.
  size_t CallWidth() const;

  // Sends one whole exchange with the configured model and "stream": false. Fails with
  // "marshal request: ", "create request: ", "send request: ", "API error {}: {}" or
  // "decode response: " messages.
  Result<ChatResponse> Chat(const std::vector<ChatMessage>& messages,
                            const ChatOptions* options) const;

  // Sends a system and a user message and returns the first choice's content unchanged.
  // Fails like Chat, or with "no choices in response".
  Result<std::string> ChatSimple(std::string_view system_prompt,
                                 std::string_view user_prompt) const;

  // Idle transfer handles with their open connections, and the DNS and TLS session caches, of
  // all exchanges.
  const std::shared_ptr<ConnectionPool> pool;

 private:
  Client(const Client& client, std::string model, std::stop_token stop, int64_t context_tokens,
         std::shared_ptr<UpstreamCallShare> share);
};

// The upstream body of a client's request: "model", the prepared messages and "stream", then
// every other key the client sent (passed), unchanged and in its order.
std::string PassThroughBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            bool stream, const Json& passed);

// Sends a whole exchange and returns the upstream's answer as it came, for relaying. Fails like
// PostChatCompletions, with UpstreamStatusError on a non-200 answer, and with "decode response: "
// (status 502) when the answer is not one JSON object in valid UTF-8.
Result<std::string> ChatPassThrough(const Client& client, const std::string& body);

// What the receiver of a response body wants after the bytes it was just given.
enum class Receive {
  kMore,    // the next bytes, as they arrive
  kFinish,  // nothing more: the rest of the response is read and dropped (within kMaxDrain bytes
            // and kDrainTime), so the connection can serve the next exchange
  kStop,    // nothing more, at once: the connection is given up
};

// A receiver's answer to the bytes it was just given.
struct Received {
  // Implicit, so that a receiver may answer with a Receive alone.
  Received(Receive next, size_t unread = 0) : next(next), unread(unread) {}
  Receive next;
  // With kFinish: how many bytes at the end of those just given the receiver left unread. They
  // were read after its end, so they count toward kMaxDrain.
  size_t unread;
};

// Receives response bytes as they arrive; the bytes of one arrival come in one call.
using BodyReceiver = std::function<Received(std::string_view)>;

// How much of a response may follow the point where its receiver finished; beyond it the
// connection is given up rather than waited for.
inline constexpr size_t kMaxDrain = size_t{64} * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{200};

struct ExchangeResult {
  long status = 0;
  std::string body;         // the whole body, unless a receiver consumed a 200 body
  std::string retry_after;  // the upstream's Retry-After header, if any
};

// Longest part of a refusal's body that is kept for its error message.
inline constexpr size_t kMaxErrorBody = size_t{64} * 1024;

// One exchange read in two steps, so a caller can answer by the upstream's status before it
// relays the body. Used by one thread at a time; ends the transfer when destroyed.
class UpstreamExchange {
 public:
  // Sends the body and waits for the response head. Fails like PostChatCompletions when no
  // response arrives.
  static Result<std::unique_ptr<UpstreamExchange>> Open(const Client& client, std::string body);
  ~UpstreamExchange();
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  long status() const;
  // Whether body bytes came with the head, so that Read hands some over without waiting.
  bool BodyWaiting() const;
  // Reads the body: a 200 body goes to on_200 when given, any other is collected. Fails like
  // PostChatCompletions once the head has arrived.
  Result<ExchangeResult> Read(const BodyReceiver& on_200);

 private:
  struct State;
  explicit UpstreamExchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Posts a JSON body to BaseURL + "/chat/completions" with the bearer key. A 200 body goes to
// on_200 when given (its kFinish and kStop end the exchange without an error); any other body is
// collected (up to kMaxErrorBody). Fails with "create request: ", "send request: " (status 502,
// 504 on a time-out, kStatusClientGone when stopped) when no response arrives, and with
// "read response: " when a 200 body breaks off or stalls beyond the idle limit.
Result<ExchangeResult> PostChatCompletions(const Client& client, const std::string& body,
                                           const BodyReceiver& on_200);

// The error of a non-200 answer: "API error {}: {}" with the upstream's 4xx status kept (any
// other becomes 502) and its Retry-After.
Error UpstreamStatusError(const ExchangeResult& exchange);

}  // namespace quirevo
