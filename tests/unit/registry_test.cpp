/*
 * Checks the registry kept in files.json under a temporary data directory, and the test that
 * decides whether a file on disk still matches its entry. Updates go through UpdateFileRegistry,
 * which takes a callback that edits the registry, and ReadFileRegistry then shows what was stored.
 * The last two tests run such updates side by side, from threads and from a second process, with
 * distinct keys so that a lost update shows as a smaller count.
 */
#include "store/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <thread>

#include "server_process.h"
#include "store/filestore.h"
#include "util/md5.h"

namespace quirevo {
namespace {

TEST(FileRegistry, ReadMissingEmptyAndCorrupt) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  EXPECT_TRUE(ReadFileRegistry(paths)->Files.empty());
  tmp.Write("files.json", "{}");
  EXPECT_TRUE(ReadFileRegistry(paths)->Files.empty());
  tmp.Write("files.json", "{broken");
  auto bad = ReadFileRegistry(paths);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the start alone, so this is a prefix check that leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().message.rfind("parse files.json: ", 0), 0u);
  // An update replaces the corrupt file with what it adds.
  auto updated = UpdateFileRegistry(paths, [](FileRegistry& r) { r.Files["/a"] = {}; });
  ASSERT_TRUE(updated);
  EXPECT_EQ(ReadFileRegistry(paths)->Files.size(), 1u);
}

TEST(IsFileChanged, DecidesBySizeTimeThenDigest) {
  testing::TempDir tmp;
  std::string f = tmp.Write("a.txt", "hello");
  FileEntry entry{Md5Hex("hello"), GetFileModTime(f).value(), 5, "", 1, ""};
  EXPECT_FALSE(IsFileChanged(f, entry));

  FileEntry wrong_hash = entry;
  wrong_hash.Hash = "not-read";  // size and time match: the digest is not computed
  EXPECT_FALSE(IsFileChanged(f, wrong_hash));

  // 100 seconds ahead, so the modification time differs from the recorded one even on a clock of
  // whole seconds.
  struct utimbuf later {
    ::time(nullptr) + 100, ::time(nullptr) + 100
  };
  ::utime(f.c_str(), &later);
  EXPECT_FALSE(IsFileChanged(f, entry)) << "touched without a content change";
  EXPECT_TRUE(IsFileChanged(f, wrong_hash));

  // Still 5 bytes, like "hello". Writing resets the modification time, so it is moved ahead again
  // below.
  tmp.Write("a.txt", "hellO");
  ::utime(f.c_str(), &later);
  EXPECT_TRUE(IsFileChanged(f, entry)) << "same size and a new time: the digest decides";
  tmp.Write("a.txt", "hello!");
  EXPECT_TRUE(IsFileChanged(f, entry));
  std::filesystem::remove(f);
  EXPECT_TRUE(IsFileChanged(f, entry));
}

TEST(UpdateFileRegistry, ConcurrentThreadsLoseNothing) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto s = UpdateFileRegistry(paths, [&](FileRegistry& r) {
          r.Files["/t" + std::to_string(t) + "/" + std::to_string(i)] = FileEntry{};
        });
        EXPECT_TRUE(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ReadFileRegistry(paths)->Files.size(), 160u);
}

TEST(UpdateFileRegistry, TwoProcessesLoseNothing) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  pid_t child = testing::SpawnStoreChild({"add-files", paths.DataDir, "/child/", "50"});
  ASSERT_GT(child, 0);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(UpdateFileRegistry(
        paths, [&](FileRegistry& r) { r.Files["/parent/" + std::to_string(i)] = FileEntry{}; }));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both sides add 50 keys under their own prefix. The child has to be reaped first, or its later
  // additions could be missing from the count.
  EXPECT_EQ(ReadFileRegistry(paths)->Files.size(), 100u);
}

}  // namespace
}  // namespace quirevo
