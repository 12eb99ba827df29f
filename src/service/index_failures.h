// Files whose indexing failed, with the state they were in. A failed file is not indexed again
// until it changes (size, modification time or identity), however it is named: directly, through
// its folder, or through the conversation's earlier messages. A scanned document or a broken file
// would otherwise be converted anew at every question. Each failure's notice is shown once per
// conversation. Given a store, the memory is kept there (written whole at every change), so it
// outlives a restart. Thread-safe; one set serves the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"
#include "util/thread_annotations.h"

namespace quirevo {

class IndexFailures {
 public:
  IndexFailures() = default;  // kept in memory only
  // Loads the failures the store keeps (none when there are none or they cannot be read).
  explicit IndexFailures(std::shared_ptr<const Store> store);

  // Notes the file's present state (or its absence) with the reason it failed; the failure's
  // notice counts as shown in the conversation.
  void Remember(const std::string& path, const std::string& reason,
                const std::string& conversation_id = "");
  void Forget(const std::string& path);
  // The reason, while the file is still as it was when it failed. One status read.
  std::optional<std::string> FailedAsItIs(const std::string& path) const;
  // True when the file's failure has not been shown in the conversation yet; notes that it has
  // been now.
  bool FirstShownIn(const std::string& path, const std::string& conversation_id);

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
    std::vector<std::string> shown_in;  // conversations that were told, oldest first
  };
  static State StateOf(const std::string& path);
  void Load() REQUIRES(mutex_);
  void Save() const REQUIRES(mutex_);

  const std::shared_ptr<const Store> store_;  // null: kept in memory only
  mutable Mutex mutex_;
  std::unordered_map<std::string, Failure> failed_ GUARDED_BY(mutex_);
};

}  // namespace quirevo
