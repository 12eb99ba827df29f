// The server killed (SIGKILL) at random moments while it indexes a folder: after each kill and
// restart, the data directory holds no leftovers and, once the folder is asked about again,
// every registry entry agrees with its file's records and text.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "store/global_index.h"
#include "util/json.h"
#include "util/md5.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void AskAbout(int port, const std::string& folder, int timeout_s) {
  Json body = {
      {"model", "m"},
      {"messages", Json::array({Json{{"role", "user"}, {"content", "@" + folder + "/ read"}}})}};
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(timeout_s, 0);
  (void)cli.Post("/v1/chat/completions", body.dump(), "application/json");
}

// Every problem of the data directory as text ("" when consistent).
std::string Inconsistencies(const std::string& data, const std::string& folder) {
  std::string problems;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      problems += "temporary file left: " + e.path().string() + "\n";
    }
  }
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".lock") problems += "lock file beside a user file\n";
  }
  Json registry = Json::parse(testing::ReadFileText(data + "/files.json"), nullptr, false);
  if (registry.is_discarded()) return problems + "files.json unreadable\n";
  DataPaths paths = NewDataPaths(data);
  for (const auto& [path, entry] : registry["files"].items()) {
    auto records = ReadChunksJSON(paths, path);
    if (!records) {
      problems += path + ": chunks.json unreadable\n";
      continue;
    }
    if (static_cast<int64_t>((*records)->Chunks.size()) != entry["chunk_count"].get<int64_t>()) {
      problems += path + ": chunk_count differs from chunks.json\n";
    }
    std::string text = testing::ReadFileText(path);
    for (const ChunkMeta& m : (*records)->Chunks) {
      if (m.EndByte > static_cast<int64_t>(text.size()) ||
          Md5Hex(text.substr(static_cast<size_t>(m.StartByte),
                             static_cast<size_t>(m.EndByte - m.StartByte))) != m.Hash) {
        problems += path + ": record " + m.ID + " does not match the text\n";
        break;
      }
    }
  }
  return problems;
}

TEST(CrashTest, KilledWhileIndexingLeavesAConsistentDataDirectory) {
  testing::TempDir dir;
  testing::FakeUpstream upstream;
  testing::ScriptedReply slow = testing::PipelineReplies();
  slow.delay_ms = 5;
  upstream.SetDefault(slow);
  const std::string folder = dir.path() + "/lib";
  std::string line = "a line of the library text that is long enough\n";
  std::mt19937 random(12345);
  const auto budget = std::chrono::steady_clock::now() + 25s;
  int trials = 0;
  for (; trials < 30 && std::chrono::steady_clock::now() < budget; ++trials) {
    SCOPED_TRACE("trial " + std::to_string(trials));
    // Each trial changes some files, so indexing and incremental updates both get killed.
    for (int f = 0; f < 6; ++f) {
      std::string text;
      int lines = 20 + static_cast<int>(random() % 400);
      for (int i = 0; i < lines; ++i) text += std::to_string((trials + f) % 3) + line;
      if (trials == 0 || random() % 2 == 0) dir.Write("lib/f" + std::to_string(f) + ".txt", text);
    }
    auto server = testing::ServerAgainst(dir, upstream.base_url(), {{"SMALL_FILE_SIZE", "2000"}});
    ASSERT_TRUE(server->Start()) << server->Stderr();
    std::thread asker([&] { AskAbout(server->port(), folder, 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(server->pid(), SIGKILL);
    server->WaitExit(5s);
    asker.join();

    // Restart: leftovers go at once; a question about the folder repairs what disagrees.
    auto again = testing::ServerAgainst(dir, upstream.base_url(), {{"SMALL_FILE_SIZE", "2000"}});
    ASSERT_TRUE(again->Start()) << again->Stderr();
    AskAbout(again->port(), folder, 60);
    again->Stop();
    std::string problems = Inconsistencies(dir.path() + "/data", folder);
    ASSERT_EQ(problems, "") << again->Stderr();
  }
  EXPECT_GE(trials, 5);
  std::printf("crash trials: %d\n", trials);
}

}  // namespace
}  // namespace quirevo
