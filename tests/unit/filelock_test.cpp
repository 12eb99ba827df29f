/*
 * Exercises locking at two levels: WithFileLock and WithFileLockTimed, which run an action under
 * the lock of a user's file, and ExclusiveLock, which locks a given path directly. The first group
 * builds a temporary data folder, finds the lock through LockFilePath and checks whether the
 * action ran, what error came back and whether a lock file stayed behind. Contention comes from
 * threads, from a second process and from lock files planted beforehand. The remaining tests
 * acquire and release ExclusiveLock themselves and use RemoveFreeLock on files that nobody holds.
 */
#include "store/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server_process.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;
// Small values, so that a case which must fail to get the lock fails soon. StopEndsTheWait puts
// 1000000 in the first place instead, so that only its stop can end the wait in good time.
const LockTiming kQuick{5, 10};

// Moves both the access and the modification time back by age, counted from the current time.
void SetAge(const std::string& path, std::chrono::seconds age) {
  time_t t = ::time(nullptr) - static_cast<time_t>(age.count());
  struct utimbuf times {
    t, t
  };
  ::utime(path.c_str(), &times);
}

TEST(WithFileLock, RunsActionsOneAtATime) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  std::string file = tmp.Write("doc.txt", "x");
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto s = WithFileLock(paths, file, [&]() -> Status {
        int now = ++inside;
        int seen = max_inside.load();
        // Raises max_inside to now unless a larger value is already there. A failed exchange
        // reloads seen, so the condition is tested again with the fresh value: with now = 2,
        // another thread storing 3 first ends the loop without a write.
        while (seen < now && !max_inside.compare_exchange_weak(seen, now)) {
        }
        EXPECT_TRUE(fs::exists(LockFilePath(paths, file)));
        // Holds the lock long enough for an overlap to show. Eight actions in turn need at least
        // 160 ms, which the default timing has to outlast for the last thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return Ok();
      });
      EXPECT_TRUE(s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  // The last release must leave no lock file. The count of 2 below stands for doc.txt and the data
  // folder.
  EXPECT_FALSE(fs::exists(LockFilePath(paths, file)));
  // Nothing is ever written beside the user's file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(WithFileLock, ReturnsActionErrorAndReleases) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  std::string file = tmp.Write("doc.txt", "x");
  auto s = WithFileLock(paths, file, [] { return Status(Fail("boom")); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "boom");
  EXPECT_FALSE(fs::exists(LockFilePath(paths, file)));
  // The exception has to reach the caller unchanged, and the lock must be released on that path
  // too, not just on a normal return.
  EXPECT_THROW(WithFileLock(paths, file, []() -> Status { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(LockFilePath(paths, file)));
}

TEST(WithFileLock, StaleAndForeignLockFiles) {
  struct Case {
    std::string name;
    std::string content;  // "" = a lock file of another program
    std::chrono::seconds age;
    // Whether the waiter gets the lock although the file is already there.
    bool taken;
  };
  // A file with our marker counts as free at age zero, since no process holds it. A file without
  // the marker is judged by age: 7201 seconds is old enough, 7140 is not.
  const Case cases[] = {
      {"ours, holder died", "quirevo-flock\n", std::chrono::seconds(0), true},
      {"foreign, 2h01s old", "", std::chrono::seconds(2 * 3600 + 1), true},
      {"foreign, 1h59m old", "", std::chrono::seconds(3600 + 59 * 60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    DataPaths paths = NewDataPaths(tmp.path() + "/data");
    std::string file = tmp.Write("doc.txt", "x");
    std::string lock = LockFilePath(paths, file);
    // Write takes a path relative to the temporary folder, so the folder and the slash after it
    // are cut from the front of the lock path.
    tmp.Write(lock.substr(tmp.path().size() + 1), c.content);
    // Must follow the write, which would set the modification time back to now.
    SetAge(lock, c.age);
    bool ran = false;
    auto s = WithFileLockTimed(
        paths, file,
        [&] {
          ran = true;
          return Ok();
        },
        kQuick);
    // A refused lock must also mean that the action never ran, so both the flag and the error are
    // checked.
    EXPECT_EQ(ran, c.taken);
    if (!c.taken) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, "timeout acquiring lock for " + file);
    }
  }
}

TEST(WithFileLock, LiveHolderInAnotherProcessIsWaitedFor) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  std::string file = tmp.Write("doc.txt", "x");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child reports over the pipe once it holds the lock. The parent closes its own write end
  // right after the spawn; otherwise the read below could block forever if the child ended without
  // writing, instead of seeing end of file.
  pid_t child = testing::SpawnStoreChild({"hold-lock", paths.DataDir, file, "300"}, ready[1]);
  ::close(ready[1]);
  ASSERT_GT(child, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other process did not take the lock";
  ::close(ready[0]);
  auto busy = WithFileLockTimed(
      paths, file, [] { return Ok(); }, kQuick);
  EXPECT_FALSE(busy) << "the lock of a live process was taken";
  // The default timing has to outlast the child's hold, so this call gets the lock after the child
  // lets go. The waitpid afterwards collects the child.
  auto later = WithFileLock(paths, file, [] { return Ok(); });
  EXPECT_TRUE(later);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A waiter that would otherwise wait for a long-held lock gives up once its stop is requested.
TEST(WithFileLock, StopEndsTheWait) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  std::string file = tmp.Write("doc.txt", "x");
  // The holder sets held once it is inside the lock, and stays there until release is set. The
  // waiter starts only after held is seen, so it always meets a taken lock.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto s = WithFileLock(paths, file, [&]() -> Status {
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Ok();
    });
    EXPECT_TRUE(s);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::stop_source stop;
  bool ran = false;
  std::thread waiter([&] {
    auto s = WithFileLockTimed(
        paths, file,
        [&] {
          ran = true;
          return Ok();
        },
        LockTiming{1000000, 10, stop.get_token()});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "cancelled waiting for the lock of " + file);
  });
  // The request may come before the waiter has begun to wait or during the wait; the token stays
  // stopped, so both orders must end with the same error. Setting release only after the join
  // keeps the lock from becoming free, which would let the action run.
  stop.request_stop();
  waiter.join();
  release = true;
  holder.join();
  EXPECT_FALSE(ran);
}

TEST(WithFileLock, ReadOnlyFolderLocksInDataDir) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  // /proc/self takes no new files for anyone, root included (who ignores folder permissions).
  std::string file = "/proc/self/status";
  bool ran = false;
  auto s = WithFileLockTimed(
      paths, file,
      [&] {
        ran = true;
        return Ok();
      },
      kQuick);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(ran);
  EXPECT_TRUE(fs::is_directory(paths.LocksDir()));
  EXPECT_TRUE(fs::is_empty(paths.LocksDir())) << "the fallback lock was not removed";
}

// Many threads take one lock over and over; each release removes the lock file, so waiters
// often hold the descriptor of a file that is already gone. None of them may then believe it
// holds the lock beside the holder of the new file.
TEST(ExclusiveLock, OneHolderAtATimeAndNoFileLeftAfterRelease) {
  testing::TempDir tmp;
  // The test does not create the locks folder, so Acquire has to.
  std::string lock_path = tmp.path() + "/locks/chat-x.lock";
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> held_without_file{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The lock lives for one pass of the loop and is released after --inside. Counting down
        // after the release would let the next holder count itself first and show 2 without any
        // overlap.
        auto lock = ExclusiveLock::Acquire(lock_path);
        ASSERT_TRUE(lock) << lock.error().message;
        int now = ++inside;
        int seen = max_inside.load();
        while (seen < now && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // A holder that finds no file at the path has locked one that was already removed, and
        // another thread could lock a new file beside it.
        if (!fs::exists(lock_path)) ++held_without_file;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(held_without_file, 0);
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(ExclusiveLock, TryAcquireGivesUpWhileHeld) {
  testing::TempDir tmp;
  std::string lock_path = tmp.path() + "/chat-y.lock";
  {
    auto held = ExclusiveLock::Acquire(lock_path);
    ASSERT_TRUE(held);
    // The outer result tells whether the attempt worked, the inner optional whether the lock was
    // obtained. A lock held elsewhere is therefore a success with an empty value, even within the
    // same process.
    auto second = ExclusiveLock::TryAcquire(lock_path);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->has_value());
    EXPECT_FALSE(RemoveFreeLock(lock_path)) << "a held lock file was removed";
    EXPECT_TRUE(fs::exists(lock_path));
  }
  EXPECT_FALSE(fs::exists(lock_path));
  // The block above has ended and released the first lock, so the attempt now succeeds.
  auto free = ExclusiveLock::TryAcquire(lock_path);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->has_value());
}

// A lock file whose holder ended without releasing it (a killed process) is removed by
// RemoveFreeLock; a missing one stays missing.
TEST(ExclusiveLock, FreeLockFilesAreRemoved) {
  testing::TempDir tmp;
  std::string left = tmp.Write("chat-z.lock", "");
  EXPECT_TRUE(RemoveFreeLock(left));
  EXPECT_FALSE(fs::exists(left));
  // False means that nothing was removed, which covers a missing file here as well as a held one
  // in the test above.
  EXPECT_FALSE(RemoveFreeLock(left));
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace quirevo
