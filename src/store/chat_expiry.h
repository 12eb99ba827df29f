// Removal of what the store keeps of conversations nobody has used for a while: their folder
// under chats/ and their lock file. A conversation the chat page saved
// (store/saved_conversations.h) is the user's own history and is kept until the user deletes it.
// Each conversation is removed under its own lock, so one in use (its record being changed, or
// marked used by MarkChatUsed) is never removed. Safe on any thread and beside other processes
// sharing the data directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "store/storage_paths.h"
#include "util/thread_annotations.h"

namespace quirevo {

struct ChatsRemoved {
  int64_t conversations = 0;
  int64_t lock_files = 0;
};

// Removes every conversation whose folder was last used (its record written, or MarkChatUsed)
// before `before`, except saved ones and those whose lock someone holds right now, and every
// conversation lock file that no one holds. Entries that cannot be read or removed are left; never
// fails.
ChatsRemoved RemoveUnusedChats(const DataPaths& paths,
                               std::chrono::system_clock::time_point before);

// Runs RemoveUnusedChats at once and then periodically, on its own thread, for conversations
// unused for max_age; a max_age of zero or less removes nothing and starts no thread. The
// thread ends when the object goes away.
class ChatExpiry {
 public:
  ChatExpiry(std::string data_dir, std::chrono::duration<double> max_age);
  ChatExpiry(const ChatExpiry&) = delete;
  ChatExpiry& operator=(const ChatExpiry&) = delete;
  ~ChatExpiry() = default;

  // How often the removal runs for a given max_age: a day, or a tenth of max_age when that is
  // shorter (never under a second).
  static std::chrono::milliseconds Interval(std::chrono::duration<double> max_age);

 private:
  void Run(const std::stop_token& stop);

  const std::string data_dir_;
  const std::chrono::duration<double> max_age_;
  Mutex mutex_;                       // guards nothing: the wait below needs one
  std::condition_variable_any wake_;  // only ever woken by the stop request
  std::jthread thread_;               // last: joined first, before the members it reads go away
};

}  // namespace quirevo
