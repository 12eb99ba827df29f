// The relay benchmark's model service: a single-threaded epoll HTTP/1.1 server on 127.0.0.1 that
// answers chat-completion requests the way a fast model service would, with keep-alive.
// A request whose body says "stream":true gets a chunked event stream; its message text sets
// the shape: "events=N" content events (then a finish event and "data: [DONE]"), "gap_us=G"
// between events (0: as fast as the socket takes them, one send per event). Any other request
// gets one whole JSON answer. The counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace relay_bench {

struct UpstreamCounts {
  int64_t connections = 0;  // connections accepted
  int64_t streamed = 0;     // streamed answers started
  int64_t whole = 0;        // whole answers sent
};

class SseUpstream {
 public:
  SseUpstream();  // listens and serves on its own thread at once
  ~SseUpstream();
  SseUpstream(const SseUpstream&) = delete;
  SseUpstream& operator=(const SseUpstream&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  UpstreamCounts Counts() const;

 private:
  void Serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> streamed_{0};
  std::atomic<int64_t> whole_{0};
  std::thread thread_;
};

}  // namespace relay_bench
