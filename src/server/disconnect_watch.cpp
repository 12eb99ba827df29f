#include "server/disconnect_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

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

DisconnectWatch::DisconnectWatch(Gone gone)
    : watched_events_(gone == Gone::kAnyClose ? POLLRDHUP : 0) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

DisconnectWatch::~DisconnectWatch() {
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void DisconnectWatch::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

std::shared_ptr<void> DisconnectWatch::Watch(const httplib::Request& req, std::stop_source source) {
  int fd = ConnectionSocket(req);
  if (fd < 0 || wake_fd_ < 0) return nullptr;
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    entries_.push_back(Entry{id, fd, std::move(source), false});
  }
  Wake();
  return std::shared_ptr<void>(nullptr, [this, id](void*) { Forget(id); });
}

void DisconnectWatch::Forget(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  Wake();
}

void DisconnectWatch::Run(const std::stop_token& stop) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.fired) continue;
        // Unread bytes of a next request must not wake us: only closes are asked for.
        fds.push_back(pollfd{e.fd, watched_events_, 0});
        ids.push_back(e.id);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    std::vector<std::stop_source> gone;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        for (Entry& e : entries_) {
          if (e.id != ids[i]) continue;
          e.fired = true;
          gone.push_back(e.source);
        }
      }
    }
    // Stop callbacks run here; none of them may wait for this lock.
    for (std::stop_source& s : gone) s.request_stop();
  }
}

}  // namespace quirevo
