/*
 * Keeps the open sessions in a map under one mutex, stamped at Open and at each successful Find,
 * and hands them out as shared pointers, so a session dropped from the map lives until its last
 * holder lets go.
 */
#include "mcp/session_table.h"

#include <algorithm>
#include <random>

namespace quirevo::mcp {
namespace {

std::string NewSessionID() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[digit(random)];
  return id;
}

}  // namespace

std::pair<std::string, std::shared_ptr<Session>> SessionTable::Open() {
  auto session = std::make_shared<Session>(service_);
  std::string id = NewSessionID();
  MutexLock lock(mutex_);
  // Room is made before the insert, so a 257th session replaces the stalest one and the map stays
  // at 256.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    sessions_.erase(oldest);
  }
  sessions_[id] = Entry{session, std::chrono::steady_clock::now()};
  return {id, session};
}

std::shared_ptr<Session> SessionTable::Find(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.used = std::chrono::steady_clock::now();
  return it->second.session;
}

bool SessionTable::End(const std::string& id) {
  MutexLock lock(mutex_);
  return sessions_.erase(id) > 0;
}

}  // namespace quirevo::mcp
