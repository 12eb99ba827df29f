#include "server/disconnect_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/connection_server.h"

namespace quirevo {
namespace {

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

bool SameHost(const sockaddr_storage& addr, const std::string& text) {
  if (addr.ss_family == AF_INET) {
    in_addr want{};
    if (inet_pton(AF_INET, text.c_str(), &want) != 1) return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(addr).sin_addr, &want, sizeof want) ==
           0;
  }
  if (addr.ss_family == AF_INET6) {
    in6_addr want{};
    if (inet_pton(AF_INET6, text.c_str(), &want) != 1) return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, &want,
                       sizeof want) == 0;
  }
  return false;
}

}  // namespace

int DisconnectWatch::ConnectionSocket(const httplib::Request& req) {
  // The HTTP library does not hand its socket to handlers; the connection is the one socket of
  // this process whose two ends are the request's addresses (unique while the request runs).
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(item.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (PortOf(local) != req.local_port) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (PortOf(peer) == req.remote_port && SameHost(peer, req.remote_addr)) return fd;
  }
  return -1;
}

DisconnectWatch::DisconnectWatch()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_ || !wake_) return;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) return;
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

DisconnectWatch::~DisconnectWatch() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

std::shared_ptr<void> DisconnectWatch::Watch(const httplib::Request& req, std::stop_source source) {
  if (!thread_.joinable()) return nullptr;
  // The connection layer knows its socket; a plain library server is searched for it.
  int fd = ConnectionServer::CurrentSocket();
  if (fd < 0) fd = ConnectionSocket(req);
  if (fd < 0) return nullptr;
  uint64_t id = 0;
  {
    MutexLock lock(mutex_);
    id = next_id_++;
    sources_.emplace(id, std::move(source));
  }
  // Only closes are asked for: unread bytes of a next request must not wake the watcher. One
  // report per watch is enough.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    MutexLock lock(mutex_);
    sources_.erase(id);
    return nullptr;
  }
  return std::shared_ptr<void>(nullptr, [this, id, fd](void*) { Forget(id, fd); });
}

void DisconnectWatch::Forget(uint64_t id, int fd) {
  // The connection is still open here, so fd is still the watched socket.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  MutexLock lock(mutex_);
  sources_.erase(id);
}

void DisconnectWatch::Run(const std::stop_token& stop) {
  std::array<epoll_event, 64> events{};
  std::vector<std::stop_source> gone;
  while (!stop.stop_requested()) {
    int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) continue;
    gone.clear();
    {
      MutexLock lock(mutex_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[static_cast<size_t>(i)].data.u64;
        // A watch released after the report was queued is no longer in the map.
        auto it = id != 0 ? sources_.find(id) : sources_.end();
        if (it != sources_.end()) gone.push_back(it->second);
      }
    }
    // Stop callbacks run here; none of them may wait for this lock.
    for (std::stop_source& s : gone) s.request_stop();
  }
}

}  // namespace quirevo
