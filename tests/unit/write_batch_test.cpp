/*
 * Checks a batch of file writes from two sides: what Commit reports and leaves on disk when one
 * entry fails, and what survives when a separate process is killed while writing. The second test
 * reuses one directory across rounds, so each child starts from whatever the previous kill left.
 */
#include "store/write_batch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "batch_documents.h"
#include "server_process.h"
#include "store/filestore.h"
#include "util/json.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

using testing::BatchDocument;
using testing::GenerationOf;

TEST(WriteBatch, WritesEveryFileAndReportsEachFailure) {
  testing::TempDir dir;
  WriteBatch batch;
  batch.Add(dir.path() + "/a/b/one.json", "1");
  batch.Add(dir.path() + "/blocked/x", "never");  // "blocked" is a file, not a folder
  batch.Add(dir.path() + "/a/two.json", "2");
  batch.Add(dir.path() + "/a/two.json", "2 again");  // the later write wins
  // The file must exist before Commit, so that creating a folder of that name fails there.
  dir.Write("blocked", "a file");
  std::vector<Status> results = batch.Commit();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  // rfind from position 0 matches only a prefix, leaving the system's error text free to vary.
  EXPECT_EQ(results[1].error().message.rfind("mkdir " + dir.path() + "/blocked: ", 0), 0u)
      << results[1].error().message;
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_EQ(testing::ReadFileText(dir.path() + "/a/b/one.json"), "1");
  EXPECT_EQ(testing::ReadFileText(dir.path() + "/a/two.json"), "2 again");
  EXPECT_EQ(batch.size(), 0u);
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A process killed at any moment of its batches leaves every file old or new, whole and
// parseable.
TEST(WriteBatch, AKillAtAnyMomentLeavesEveryFileOldOrNew) {
  testing::TempDir dir;
  constexpr int kFiles = 40;
  auto path = [&](int f) { return testing::BatchPath(dir.path(), f); };
  // Seeding generation 0 gives even a kill before the first write a whole document to find.
  for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(WriteFile(path(f), BatchDocument(0, f)));
  std::mt19937 rng(7);
  int newest_seen = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t child = testing::SpawnStoreChild(
        {"write-batches", dir.path(), std::to_string(kFiles), std::to_string(round * 100000)});
    ASSERT_GT(child, 0);
    // Waits 2000 to 41999 microseconds; the fixed seed repeats the delays, not the exact point of
    // the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    ::kill(child, SIGKILL);
    // Reaping the child first ensures it can no longer write while the files are read.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int f = 0; f < kFiles; ++f) {
      SCOPED_TRACE("round " + std::to_string(round) + ", file " + std::to_string(f));
      int generation = GenerationOf(testing::ReadFileText(path(f)), f);
      ASSERT_GE(generation, 0) << "torn or unparseable";
      // The remainder drops the round's base: 300007 counts as 7.
      newest_seen = std::max(newest_seen, generation % 100000);
    }
  }
  // The kills did land inside the batches, not only before the first one.
  EXPECT_GT(newest_seen, 0);
}

}  // namespace
}  // namespace quirevo
