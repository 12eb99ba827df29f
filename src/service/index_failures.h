// Files whose indexing failed, with the state they were in. A follow-up question tests the
// conversation's files again, but it does not index such a file again until the file changes
// (naming it again always does): a scanned document or a broken file would otherwise be
// converted anew at every question. Thread-safe; one set serves the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quirevo {

class IndexFailures {
 public:
  // Notes the file's present state (or its absence) with the reason it failed.
  void Remember(const std::string& path, const std::string& reason);
  void Forget(const std::string& path);
  // The reason, while the file is still as it was when it failed. One status read.
  std::optional<std::string> FailedAsItIs(const std::string& path) const;

 private:
  struct State {
    bool exists = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t inode = 0;
    bool operator==(const State&) const = default;
  };
  struct Failure {
    State state;
    std::string reason;
  };
  static State StateOf(const std::string& path);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failure> failed_;
};

}  // namespace quirevo
