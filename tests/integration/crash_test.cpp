// The server killed (SIGKILL) at random moments while it indexes a folder: after each kill and
// restart, the data directory holds no leftovers and, once the folder is asked about again,
// every registry entry agrees with its file's records and text; the files whose indexing had
// finished well before the kill are stored, and the next question indexes only the others.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string_view>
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

using Settings = std::map<std::string, std::string>;

// Starts a server and asks it about the folder from another thread; kills it (SIGKILL) as soon
// as before_kill returns, wherever the question has got to.
void KillWhileAsking(const testing::TempDir& dir, const std::string& upstream_url,
                     const std::string& folder, const Settings& settings, int timeout_s,
                     const std::function<void(testing::ServerProcess&)>& before_kill) {
  auto server = testing::ServerAgainst(dir, upstream_url, settings);
  ASSERT_TRUE(server->Start()) << server->Stderr();
  std::thread asker([&] { AskAbout(server->port(), folder, timeout_s); });
  before_kill(*server);
  ::kill(server->pid(), SIGKILL);
  server->WaitExit(5s);
  asker.join();
}

// Starts a server on the same data directory and asks it about the folder until it has
// answered; returns its log.
std::string AskAfterRestart(const testing::TempDir& dir, const std::string& upstream_url,
                            const std::string& folder, const Settings& settings, int timeout_s) {
  auto again = testing::ServerAgainst(dir, upstream_url, settings);
  if (!again->Start()) {
    ADD_FAILURE() << "the server did not start again\n" << again->Stderr();
    return again->Stderr();
  }
  AskAbout(again->port(), folder, timeout_s);
  again->Stop();
  return again->Stderr();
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
    const Settings settings = {{"SMALL_FILE_SIZE", "2000"}};
    ASSERT_NO_FATAL_FAILURE(KillWhileAsking(
        dir, upstream.base_url(), folder, settings, 5, [&](testing::ServerProcess&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        }));

    // Restart: leftovers go at once; a question about the folder repairs what disagrees.
    std::string log = AskAfterRestart(dir, upstream.base_url(), folder, settings, 60);
    std::string problems = Inconsistencies(dir.path() + "/data", folder);
    ASSERT_EQ(problems, "") << log;
  }
  EXPECT_GE(trials, 5);
  std::printf("crash trials: %d\n", trials);
}

// How often the text occurs in the log.
size_t Occurrences(std::string_view log, std::string_view text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The number of files files.json names (0 when there is none yet).
size_t RegisteredFiles(const std::string& data) {
  Json registry = Json::parse(testing::ReadFileText(data + "/files.json"), nullptr, false);
  if (registry.is_discarded() || !registry.contains("files")) return 0;
  return registry["files"].size();
}

size_t ChunkSummaryCalls(const testing::FakeUpstream& upstream) {
  size_t n = 0;
  for (const testing::ReceivedRequest& r : upstream.Requests()) n += IsChunkSummaryRequest(r);
  return n;
}

// Each round indexes a folder of small files (one chunk-summary call each) from scratch and is
// killed one second after a random share of them has finished: those files must be stored. The
// files that finish in the last second before the kill may still be on their way to disk.
TEST(CrashTest, FilesFinishedBeforeAKillStayStored) {
  testing::TempDir dir;
  testing::FakeUpstream upstream;
  testing::ScriptedReply slow = testing::PipelineReplies();
  slow.delay_ms = 100;
  upstream.SetDefault(slow);
  constexpr size_t kFiles = 160;
  for (size_t f = 0; f < kFiles; ++f) {
    dir.Write("lib/f" + std::to_string(1000 + f) + ".txt",
              "file " + std::to_string(f) + " of the library, a few words of its own\n");
  }
  const std::string folder = dir.path() + "/lib";
  const std::string data = dir.path() + "/data";
  std::mt19937 random(4242);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(data);
    upstream.Reset();
    // Waits until a random share (10% to 70%) of the files has finished indexing.
    size_t target = kFiles / 10 + random() % (kFiles * 6 / 10);
    size_t finished_early = 0;
    size_t finished = 0;
    ASSERT_NO_FATAL_FAILURE(KillWhileAsking(
        dir, upstream.base_url(), folder, {}, 60, [&](testing::ServerProcess& server) {
          for (int i = 0; i < 3000 && finished_early < target; ++i) {
            std::this_thread::sleep_for(10ms);
            finished_early = Occurrences(server.Stderr(), "文件处理完成");
          }
          std::this_thread::sleep_for(1s);
          finished = Occurrences(server.Stderr(), "文件处理完成");
        }));
    size_t stored = RegisteredFiles(data);
    std::printf(
        "round %d: %zu of %zu files finished 1 s before the kill, %zu at the kill, %zu "
        "stored\n",
        round, finished_early, kFiles, finished, stored);
    EXPECT_GE(stored, finished_early);

    // The next question indexes only the files that were not stored.
    upstream.Reset();
    AskAfterRestart(dir, upstream.base_url(), folder, {}, 120);
    EXPECT_EQ(ChunkSummaryCalls(upstream), kFiles - stored);
    EXPECT_EQ(RegisteredFiles(data), kFiles);
    EXPECT_EQ(Inconsistencies(data, folder), "");
  }
}

}  // namespace
}  // namespace quirevo
