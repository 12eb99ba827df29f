// The connection layer under the HTTP library. One thread watches every open connection and
// reads request headers for all of them at once; only a request whose header block is complete
// goes to one of a fixed number of workers. Idle and half-sent connections therefore cost a
// descriptor and a small buffer, never a thread, and a new client is served while thousands of
// them wait. Beyond the workers and their queue, requests get 503 with Retry-After. Headers
// must arrive within the header time-out, a body within the body time-out; the long time-out is
// for writing a streamed answer only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/connection_stream.h"

namespace quirevo {

// The connection layer's limits; built from the settings (ConnectionLimitsFrom), whose record
// holds their defaults.
struct ConnectionLimits {
  size_t workers = 1;  // requests handled at once; as many more may wait in the queue
  uint64_t max_body_bytes = 0;
  std::chrono::seconds header_timeout{};      // a request's whole header block
  std::chrono::seconds keep_alive_timeout{};  // an idle connection between requests
  StreamTimeouts stream;                      // body, ordinary and streamed writes
  size_t max_requests_per_connection = 1;
};

// Counters for tests and benchmarks.
struct ConnectionStats {
  size_t open_connections = 0;  // held by the watcher thread (idle, reading headers, refusing)
  size_t worker_threads = 0;
  size_t busy_workers = 0;
  size_t refused_busy = 0;  // 503 answers
};

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits);
  ~ConnectionServer() override;

  // Serves the listening socket on the calling thread until Shutdown; returns why it stopped.
  std::string Serve(int listen_fd);
  // Makes Serve return. Safe from any thread.
  void Shutdown();

  ConnectionStats Stats() const;

  // Decides once per connection, on a worker before its first request is answered, whether the
  // connection may be served: returns the message every request of it is refused with (403),
  // or nothing. Set before Serve.
  using ConnectionCheck = std::function<std::optional<std::string>(const PeerAddress&)>;
  void set_connection_check(ConnectionCheck check) { check_ = std::move(check); }
  // The refusal the check gave the connection whose request the calling thread is answering, or
  // null (allowed, or no request on this thread).
  static const std::string* CurrentRefusal();

  // The socket of the connection whose request the calling thread is answering, or -1 when the
  // thread answers none (handlers run on the worker that read their request).
  static int CurrentSocket();
  // For the handler answering on the calling thread (no-ops elsewhere). An answer's head waits
  // to leave with the bytes that follow it; SendHeld sends it now, for an answer whose next
  // bytes may be long in coming. HoldRest keeps every later write until the answer ends, so
  // its last pieces leave together.
  static void SendHeld();
  static void HoldRest();

 private:
  class Watcher;
  friend class Watcher;
  struct Connection;

  // Runs on a worker: answers the request whose head is complete in the connection's buffer,
  // and those that follow at once, then hands a connection that stays open back to the watcher.
  void ServeRequest(std::unique_ptr<Connection> connection, RequestHead head);
  // Answers one request; false when the connection is not to carry another.
  bool ServeOne(Connection& connection, const RequestHead& head);
  // The head of the next request when it is complete in the buffer or arrives within a moment.
  std::optional<RequestHead> NextHead(Connection& connection);

  ConnectionLimits limits_;
  ConnectionCheck check_;
  std::string out_of_resources_;  // the answer when a request fails for lack of memory or threads
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace quirevo
