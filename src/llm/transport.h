// The transport to the model server: a pool of libcurl transfer handles (each pair with its open
// connection) and the event loop that runs one exchange on them. It knows HTTP, time limits and
// stops, nothing of what the bodies mean. ConnectionPool is safe on any thread; an
// UpstreamExchange is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// How long an exchange may wait at each stage. A reasoning model may think for minutes before
// its first byte, so those limits are generous; the connection itself must come quickly.
// Defaults of the upstream waits the settings can change (UPSTREAM_FIRST_BYTE_TIMEOUT,
// UPSTREAM_IDLE_TIMEOUT); the settings record takes them from here.
inline constexpr std::chrono::seconds kDefaultUpstreamFirstByte{600};
inline constexpr std::chrono::seconds kDefaultUpstreamIdle{300};

struct UpstreamLimits {
  std::chrono::seconds connect{10};  // TCP and TLS handshake
  // From sending the request to the first response byte.
  std::chrono::seconds first_byte{kDefaultUpstreamFirstByte};
  std::chrono::seconds idle{kDefaultUpstreamIdle};  // between two arrivals of response bytes
  std::chrono::seconds total{3600};                 // the whole exchange
};

class ConnectionPool;

// Makes a pool of transfer handles; each Client built from settings has its own, shared by its
// copies. Never null; a pool libcurl could not set up fails every exchange it is asked for.
std::shared_ptr<ConnectionPool> NewConnectionPool();

// Where one exchange goes and how long it may take.
struct ExchangeTarget {
  std::string url;      // the whole address posted to
  std::string api_key;  // sent as a bearer token, never logged; empty sends no Authorization
  UpstreamLimits limits;
  std::stop_token stop;  // ends the exchange within moments once stopped
  std::shared_ptr<ConnectionPool> pool;
};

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
  // Posts the JSON body to the target with the bearer key and waits for the response head.
  // Fails with "create request: " (kind kInternal when libcurl refuses a handle or an option,
  // kFailedPrecondition for an address it cannot use) or "send request: " (kind kUpstream,
  // kUnavailable when no connection could be made, kTimeout past a time limit, kCancelled when
  // stopped) when no response arrives.
  [[nodiscard]] static Result<std::unique_ptr<UpstreamExchange>> Open(const ExchangeTarget& target,
                                                                      std::string body);
  ~UpstreamExchange();
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  long status() const;
  // Whether body bytes came with the head, so that Read hands some over without waiting.
  bool BodyWaiting() const;
  // Reads the body: a 200 body goes to on_200 when given (its kFinish and kStop end the exchange
  // without an error), any other is collected (up to kMaxErrorBody). Fails like Open once the
  // head has arrived, and with "read response: " (kind kUpstream, kTimeout when it stalls beyond
  // the idle limit) when a 200 body breaks off.
  [[nodiscard]] Result<ExchangeResult> Read(const BodyReceiver& on_200);

 private:
  struct State;
  explicit UpstreamExchange(std::unique_ptr<State> state);
  // Starts a configured transfer and waits for its head.
  static Result<std::unique_ptr<UpstreamExchange>> Start(std::unique_ptr<State> st);
  std::unique_ptr<State> state_;
};

// The error of a non-200 answer: "API error <status>: <body>", of the kind the status means
// (401 kUnauthenticated, 403 kPermission, 404 kNotFound, 429 kResourceExhausted, another 4xx
// kInvalidInput, anything else kUpstream), with the status and Retry-After as upstream detail.
Error UpstreamStatusError(const ExchangeResult& exchange);

}  // namespace quirevo
