#include "store/recovery.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "server_process.h"
#include "store/filelock.h"
#include "store/storage_paths.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// A process id that has just ended (its child exits at once, making no library call).
pid_t EndedProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A process killed mid-write or mid-indexing leaves temporary files and lock files; the next
// start removes those of dead processes (or that no one holds) and nothing else.
TEST(RemoveLeftovers, TempAndLockFilesOfDeadProcessesOnly) {
  testing::TempDir tmp;
  std::string data = tmp.path() + "/data";
  DataPaths paths = NewDataPaths(data);
  const std::string dead = std::to_string(EndedProcess());
  const std::string live = std::to_string(::getppid());
  struct Entry {
    std::string relative;
    std::string content;
    bool removed;
  };
  const std::string lock_dead = LockFilePath(paths, "/u/a.md").substr(tmp.path().size() + 1);
  const std::string lock_live = LockFilePath(paths, "/u/b.md").substr(tmp.path().size() + 1);
  const Entry entries[] = {
      {"data/files/ab/chunks.json.tmp-" + dead + "-3", "{", true},
      {"data/files.json.tmp-" + dead + "-12", "{", true},
      {"data/files/ab/chunks.json.tmp-" + live + "-4", "{", false},
      {"data/files/ab/chunks.json", "{}", false},
      {"data/files/ab/notes.tmp-x1-2", "kept", false},
      {lock_dead, "quirevo-flock\n", true},
      {lock_live, "quirevo-flock\n", false},
      {"data/locks/files.json.lock", "", true},
      {"data/locks/chat-0123.lock", "", true},
      {"data/locks/chat-4567.lock", "", false},  // held
  };
  for (const Entry& e : entries) tmp.Write(e.relative, e.content);
  // A live holder of the second lock (a child of this test, holding the OS lock). The child makes
  // system calls only, which stay safe in the fork of a process with threads.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open((tmp.path() + "/" + lock_live).c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    int chat = ::open((tmp.path() + "/data/locks/chat-4567.lock").c_str(), O_RDWR);
    ::flock(chat, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  Leftovers removed = RemoveLeftovers(data);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.relative);
    EXPECT_EQ(fs::exists(tmp.path() + "/" + e.relative), !e.removed);
  }
  EXPECT_EQ(removed.temp_files, 2u);
  EXPECT_EQ(removed.lock_files, 3u);
  EXPECT_EQ(RemoveLeftovers(tmp.path() + "/missing").temp_files, 0u);
}

}  // namespace
}  // namespace quirevo
