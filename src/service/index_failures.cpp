#include "service/index_failures.h"

#include <sys/stat.h>

namespace quirevo {

IndexFailures::State IndexFailures::StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return State{};
  return State{true, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino)};
}

void IndexFailures::Remember(const std::string& path, const std::string& reason) {
  State state = StateOf(path);
  std::lock_guard lock(mutex_);
  failed_[path] = Failure{state, reason};
}

void IndexFailures::Forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  failed_.erase(path);
}

std::optional<std::string> IndexFailures::FailedAsItIs(const std::string& path) const {
  {
    std::lock_guard lock(mutex_);
    if (!failed_.contains(path)) return std::nullopt;
  }
  State now = StateOf(path);
  std::lock_guard lock(mutex_);
  auto it = failed_.find(path);
  if (it == failed_.end() || !(it->second.state == now)) return std::nullopt;
  return it->second.reason;
}

}  // namespace quirevo
