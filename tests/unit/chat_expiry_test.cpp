/*
 * Checks which stored conversations the clean-up deletes, how marking one as used protects it, and
 * how often the clean-up is due. Age is simulated by setting a folder's modification time back, so
 * no test has to wait. Each test that touches files works in a temporary data directory of its
 * own.
 */
#include "store/chat_expiry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "server_process.h"
#include "store/chat_files.h"
#include "store/filelock.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using SystemClock = std::chrono::system_clock;

// Sets access and modification time alike. A failed ASSERT leaves only this helper, not the test
// that called it.
void SetAge(const std::string& path, hours age) {
  time_t t = ::time(nullptr) - static_cast<time_t>(age.count() * 3600);
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A conversation with a stored record, last used `age` ago.
std::string StoredChat(const DataPaths& paths, const std::string& id, hours age) {
  // The record is written first, since creating a file in the folder would set its modification
  // time back to now.
  EXPECT_TRUE(AddFileToChat(paths, id, "/docs/" + id + ".md"));
  std::string folder = paths.ChatsDir + "/" + id;
  SetAge(folder, age);
  return folder;
}

TEST(RemoveUnusedChats, RemovesOnlyConversationsUnusedLongEnoughAndNotInUse) {
  testing::TempDir tmp;
  DataPaths paths = *InitDataDir(tmp.path() + "/data");
  const auto before = SystemClock::now() - hours(24 * 90);
  // One day on either side of the 90-day limit: 91 days must go, 89 must stay. The two at 200 days
  // are old enough to go and can survive only through the lock or the mark.
  std::string old = StoredChat(paths, "old", hours(24 * 91));
  std::string recent = StoredChat(paths, "recent", hours(24 * 89));
  std::string busy = StoredChat(paths, "busy", hours(24 * 200));
  std::string marked = StoredChat(paths, "marked", hours(24 * 200));
  ASSERT_TRUE(MarkChatUsed(paths, "marked"));
  // Lock files a killed process left: one of a conversation without a folder, and one held.
  std::string orphan = tmp.Write("data/locks/chat-0123456789abcdef.lock", "");
  // The lock lives in this local until the test ends, so it is held throughout the clean-up.
  auto held = ExclusiveLock::Acquire(ChatLockPath(paths, "busy"));
  ASSERT_TRUE(held);

  ChatsRemoved removed = RemoveUnusedChats(paths, before);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(busy)) << "a conversation whose lock is held was removed";
  EXPECT_TRUE(fs::exists(marked)) << "a conversation marked used was removed";
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(ChatLockPath(paths, "busy")));
  EXPECT_EQ(removed.conversations, 1);
  EXPECT_EQ(removed.lock_files, 1);
  // The files it kept read as before; the removed one reads as a new conversation.
  EXPECT_EQ(ReadChatFiles(paths, "recent")->Files->size(), 1u);
  // A removed conversation is read without an error; its file list is absent rather than empty.
  EXPECT_FALSE(ReadChatFiles(paths, "old")->Files.has_value());
}

TEST(RemoveUnusedChats, MissingDataDirectoryRemovesNothing) {
  testing::TempDir tmp;
  // The paths are only computed, not created, and a limit of now means that age would spare
  // nothing.
  ChatsRemoved removed = RemoveUnusedChats(NewDataPaths(tmp.path() + "/none"), SystemClock::now());
  EXPECT_EQ(removed.conversations, 0);
  EXPECT_EQ(removed.lock_files, 0);
}

TEST(MarkChatUsed, LeavesNothingBehind) {
  testing::TempDir tmp;
  DataPaths paths = *InitDataDir(tmp.path() + "/data");
  // Nothing stored: nothing is created, not even a lock file.
  ASSERT_TRUE(MarkChatUsed(paths, "never"));
  EXPECT_FALSE(fs::exists(paths.ChatsDir + "/never"));
  ASSERT_TRUE(MarkChatUsed(paths, "../escape"));
  std::string folder = StoredChat(paths, "c", hours(48));
  ASSERT_TRUE(MarkChatUsed(paths, "c"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder was set 48 hours back, so an age under one hour can only come from the mark; the
  // hour leaves room for slow machines.
  EXPECT_LT(::time(nullptr) - st.st_mtime, 3600) << "the folder's time was not set to now";
  EXPECT_TRUE(!fs::exists(paths.LocksDir()) || fs::is_empty(paths.LocksDir()));
}

TEST(ChatExpiry, IntervalIsADayOrATenthOfTheTime) {
  using std::chrono::duration;
  using std::chrono::milliseconds;
  struct Case {
    double days;
    milliseconds want;
  };
  // A tenth of 90 days is 9 days, cut to one day; of 5 days, 12 hours; of 0.001 days (86.4 s),
  // 8640 ms. A tenth of 1e-6 days is about 9 ms, raised to the lower bound of one second.
  const Case cases[] = {{90, hours(24)},
                        {10, hours(24)},
                        {5, hours(12)},
                        {0.001, milliseconds(8640)},
                        {1e-6, milliseconds(1000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(ChatExpiry::Interval(duration<double>(c.days * 86400)), c.want);
  }
}

}  // namespace
}  // namespace quirevo
