/*
 * Deletes the folders of conversations not used since a given time, then the conversation lock
 * files nobody holds. RemoveUnusedChats makes one pass over both directories, and ChatExpiry
 * repeats it on a thread of its own until it is destroyed. The folder's modification time is the
 * sign of use, and the conversation's lock settles races with requests.
 */
#include "store/chat_expiry.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "store/chat_files.h"
#include "store/filelock.h"
#include "store/saved_conversations.h"
#include "util/log.h"
#include "util/path.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// True when the folder exists and was last used (its time set) before `before`.
bool LastUsedBefore(const std::string& folder, SystemClock::time_point before) {
  struct stat st {};
  // lstat does not follow links, so a link under chats/ is not taken for a conversation's folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto used = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return used < before;
}

bool RemoveIfUnused(const DataPaths& paths, const std::string& id, SystemClock::time_point before) {
  std::string folder = JoinPath({paths.ChatsDir, id});
  // This first look needs no lock, so conversations that stay cost no lock file.
  if (!LastUsedBefore(folder, before) || HasSavedConversation(paths, id)) return false;
  // Trying instead of waiting keeps one busy conversation from holding up the whole pass.
  auto lock = ExclusiveLock::TryAcquire(ChatLockPath(paths, id));
  if (!lock || !*lock) return false;  // a request is changing or marking it right now
  // Marked used or saved by the page between the first look and the lock: it stays.
  if (!LastUsedBefore(folder, before) || HasSavedConversation(paths, id)) return false;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return !ec;
}

}  // namespace

ChatsRemoved RemoveUnusedChats(const DataPaths& paths, SystemClock::time_point before) {
  ChatsRemoved removed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(paths.ChatsDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (!ValidateConversationID(id)) continue;  // not a conversation's folder
    if (RemoveIfUnused(paths, id, before)) ++removed.conversations;
  }
  ec.clear();
  // Lock files come second, so those of the conversations just removed can go in the same pass.
  // Their names hold a hash, not the id, so they are matched by the form ChatLockPath gives them.
  for (auto it = fs::directory_iterator(paths.LocksDir(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("chat-") && name.ends_with(".lock") &&
        RemoveFreeLock(it->path().string())) {
      ++removed.lock_files;
    }
  }
  return removed;
}

ChatExpiry::ChatExpiry(std::string data_dir, std::chrono::duration<double> max_age)
    : data_dir_(std::move(data_dir)), max_age_(max_age) {
  // The thread starts in the body, once every member it uses has been built.
  if (max_age_.count() > 0)
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

std::chrono::milliseconds ChatExpiry::Interval(std::chrono::duration<double> max_age) {
  using std::chrono::milliseconds;
  // Ten days or more give a day, five days give 12 hours, and five seconds give half a second,
  // raised to one second.
  auto tenth = std::chrono::duration_cast<milliseconds>(max_age / 10);
  return std::clamp<milliseconds>(tenth, std::chrono::seconds(1), std::chrono::hours(24));
}

void ChatExpiry::Run(const std::stop_token& stop) {
  const DataPaths paths = NewDataPaths(data_dir_);
  const auto max_age = std::chrono::duration_cast<SystemClock::duration>(max_age_);
  const auto interval = Interval(max_age_);
  MutexLock lock(mutex_);
  while (!stop.stop_requested()) {
    ChatsRemoved removed = RemoveUnusedChats(paths, SystemClock::now() - max_age);
    if (removed.conversations > 0 || removed.lock_files > 0) {
      Logf("removed {} conversations unused for {:g} days and {} lock files", removed.conversations,
           max_age_.count() / 86400, removed.lock_files);
    }
    // The condition is never true, so the wait ends when the interval is over or a stop is
    // requested. A stop that comes during a pass takes effect after that pass.
    wake_.wait_for(mutex_, stop, interval, [] { return false; });
  }
}

}  // namespace quirevo
