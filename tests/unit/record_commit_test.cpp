#include "store/record_commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "server_process.h"
#include "store/filestore.h"
#include "store/global_index.h"
#include "store/registry.h"
#include "store/store.h"

namespace quirevo {
namespace {

FileRecords RecordsOf(const std::string& path, int chunks) {
  FileRecords r;
  r.path = path;
  r.chunks.FilePath = path;
  for (int c = 0; c < chunks; ++c) r.chunks.Chunks.push_back({ChunkID(c + 1), c, c + 1});
  if (chunks > 0) r.outline = "chunk_001|x\n";
  r.summary = "<summary/>";
  r.entry.Hash = "h-" + path;
  r.entry.ChunkCount = chunks;
  return r;
}

// Files stored from many threads at once share commits, and each one is on disk and named by
// files.json once its call returns.
TEST(CommitFile, FilesFinishingTogetherShareCommits) {
  testing::TempDir dir;
  Store store(dir.path() + "/data");
  const DataPaths paths = NewDataPaths(dir.path() + "/data");
  constexpr int kFiles = 40;
  std::vector<StoredFile> results(kFiles);
  std::vector<std::thread> threads;
  for (int f = 0; f < kFiles; ++f) {
    threads.emplace_back([&, f] {
      std::string path = "/lib/f" + std::to_string(f) + ".txt";
      results[f] = store.CommitFile(RecordsOf(path, f % 3));
      // Durable and named before the call returns.
      auto registry = ReadFileRegistry(paths);
      EXPECT_TRUE(registry && registry->Files.contains(path)) << path;
      auto records = ReadChunksJSON(paths, path);
      EXPECT_TRUE(records && *records && (*records)->Chunks.size() == static_cast<size_t>(f % 3));
    });
  }
  for (std::thread& t : threads) t.join();
  int commits = 0;
  for (const StoredFile& r : results) {
    EXPECT_TRUE(r.Registered());
    EXPECT_TRUE(r.outline && r.summary);
    if (r.led_commit) ++commits;
  }
  EXPECT_GE(commits, 1);
  EXPECT_LT(commits, kFiles / 4);
  auto registry = ReadFileRegistry(paths);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->Files.size(), static_cast<size_t>(kFiles));
}

// A file whose chunks.json cannot be written is left out of the registry; other files are still
// registered.
TEST(CommitFile, AFileWithoutRecordsIsNotRegistered) {
  testing::TempDir dir;
  Store store(dir.path() + "/data");
  const DataPaths paths = NewDataPaths(dir.path() + "/data");
  const std::string blocked = "/lib/blocked.txt";
  // A plain file where the file's record folder would go.
  std::filesystem::create_directories(
      std::filesystem::path(paths.GetFileDir(blocked)).parent_path());
  ASSERT_TRUE(WriteFile(paths.GetFileDir(blocked), "not a folder"));
  StoredFile bad = store.CommitFile(RecordsOf(blocked, 1));
  StoredFile good = store.CommitFile(RecordsOf("/lib/good.txt", 1));
  EXPECT_FALSE(bad.chunks_json);
  EXPECT_FALSE(bad.Registered());
  EXPECT_TRUE(good.Registered());
  auto registry = ReadFileRegistry(paths);
  ASSERT_TRUE(registry);
  EXPECT_FALSE(registry->Files.contains(blocked));
  EXPECT_TRUE(registry->Files.contains("/lib/good.txt"));
}

}  // namespace
}  // namespace quirevo
