// The client of the model server: every call this server makes to it (whole answers for
// indexing and retrieval, a client's whole or streamed answer) goes one way, through the call
// limit and the transport. One Client serves the whole process; its fields are read-only after
// construction and every method may run on many threads at once (connections are shared and
// reused).
//
// The call limit: a whole answer (Chat, ChatSimple, ChatPassThrough) first takes a place of the
// client's share when it has one, then a place of the process-wide cap, and holds both until
// its answer has been read. A streamed answer (OpenStream) takes neither: it stays open as long
// as a person reads it (minutes for a reasoning model), so counting it would let a few readers
// hold up every indexing call and every other answer; the cap is there to bound the calls that
// indexing and retrieval fan out, and those are all whole answers.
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
#include "llm/transport.h"
#include "llm/wire_format.h"
#include "model/chat.h"
#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// The upstream model service. Built once at start and immutable after; safe on any thread (the
// pool of handles it shares has its own locks).
struct Client {
  Client(std::string base_url, std::string api_key, std::string model, UpstreamLimits limits = {});

  const std::string BaseURL;  // without trailing slash; "/chat/completions" is appended
  const std::string APIKey;   // sent as a bearer token, never logged; empty sends no Authorization
  const std::string Model;    // model id of every request made by Chat
  const UpstreamLimits Limits;
  // Ends every exchange of this client, and every wait for a place of the call limit, within
  // moments once stopped ("send request: cancelled", of kind kCancelled). The only stop its calls
  // know: the process-wide client has none, and a request, an agent's tool call and the
  // background indexing each bind their own (WithStop).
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

  // Where this client's exchanges go, with its limits and stop.
  ExchangeTarget Target() const;

  // Sends one whole exchange with the configured model and "stream": false. Fails like
  // UpstreamExchange, with "send request: cancelled" (kind kCancelled) when stopped while
  // waiting for a place of the call limit, with UpstreamStatusError on a non-200 answer, and
  // with "decode response: " (kind kUpstream) when the answer cannot be read.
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

// Sends a whole exchange and returns the upstream's answer as it came, for relaying. Fails like
// Client::Chat, and with "decode response: " (kind kUpstream) when the answer is not one JSON
// object in valid UTF-8.
Result<std::string> ChatPassThrough(const Client& client, const std::string& body);

// Sends a streamed request and waits for the upstream's answer head: the exchange of an answer
// that began (200), for the caller to relay. Fails like Client::Chat when no answer came, with
// UpstreamStatusError when the upstream refuses; nothing is relayed then.
Result<std::unique_ptr<UpstreamExchange>> OpenStream(const Client& client, std::string body);

}  // namespace quirevo
