// Notices clients that go away while their request is still being worked on: a request waiting
// for indexing, retrieval or a stalled upstream writes nothing, so a closed connection would
// otherwise only show at the next write, minutes later. One watcher thread serves the process;
// it waits on an epoll set that requests join and leave from their own threads without waking
// it. All methods are thread-safe.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "util/thread_annotations.h"
#include "util/unique_fd.h"

namespace quirevo {

class DisconnectWatch {
 public:
  // A client is gone at a reset or at the end of its sending side (a normal close): a closed
  // tab or a Stop button closes normally, and nobody reads an answer whose work goes on after
  // that, even when the client had sent a further request before closing.
  DisconnectWatch();  // starts the watcher thread
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  // Requests stop on the source within moments of the request's client closing its connection.
  // Watching ends when the returned handle is released (it must be released before the
  // connection closes). Returns null when the connection cannot be found: nothing is watched.
  std::shared_ptr<void> Watch(const httplib::Request& req, std::stop_source source);

  // The descriptor of the accepted connection a request arrived on, or -1. Searches every
  // descriptor of the process: for servers other than the connection layer, which knows it.
  static int ConnectionSocket(const httplib::Request& req);

 private:
  void Run(const std::stop_token& stop);
  void Forget(uint64_t id, int fd);

  UniqueFd epoll_;
  UniqueFd wake_;  // written once, to end the watcher thread
  Mutex mutex_;
  std::unordered_map<uint64_t, std::stop_source> sources_ GUARDED_BY(mutex_);  // by watch id
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;  // 0 is the wake descriptor
  std::jthread thread_;
};

}  // namespace quirevo
