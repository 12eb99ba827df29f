// Two questions about the same new folder at once, answered by one server or by two servers that
// share a data directory: the folder is indexed once. A worker that finds a file locked by
// another request or process waits for it and uses the records that one stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "util/json.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// The number of files each question found to index, from the "待处理=N," log lines. The log
// folds a line repeated at once into "Skipped k duplicate messages..", as two questions running
// side by side often do; such a line stands for k more of the line before it.
std::vector<int> PendingCounts(const std::string& log) {
  static const std::string kKey = "待处理=";
  static const std::string kSkipped = "Skipped ";
  std::vector<int> counts;
  std::istringstream lines(log);
  bool last_was_pending = false;
  for (std::string line; std::getline(lines, line);) {
    if (const size_t at = line.find(kKey); at != std::string::npos) {
      counts.push_back(std::atoi(line.c_str() + at + kKey.size()));
      last_was_pending = true;
      continue;
    }
    const size_t skipped = line.find(kSkipped);
    if (last_was_pending && skipped != std::string::npos) {
      counts.insert(counts.end(), std::atoi(line.c_str() + skipped + kSkipped.size()),
                    counts.back());
    }
    last_was_pending = false;
  }
  return counts;
}

bool IsFileSummaryRequest(const testing::ReceivedRequest& r) {
  return r.Message("user").rfind("你是一个文档摘要助手", 0) == 0;
}

struct SharedCase {
  const char* name;
  int servers;  // the two questions go to the first and to the last of them
};

TEST(SharedIndexingTest, ConcurrentQuestionsIndexAFolderOnce) {
  constexpr int kFiles = 12;
  for (const SharedCase& c : {SharedCase{"one server", 1}, SharedCase{"two servers", 2}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeUpstream upstream;
    testing::ScriptedReply slow = testing::PipelineReplies();
    slow.delay_ms = 300;
    upstream.SetDefault(slow);
    // Large enough to be segmented (several segmentation calls each), every line its own.
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (int line = 0; line < 120; ++line) {
        text += "file " + std::to_string(f) + " line " + std::to_string(line) +
                " of the shared library text\n";
      }
      dir.Write("lib/f" + std::to_string(f) + ".txt", text);
    }
    // Each server runs its own copy of the binary from a folder of its own, on one data directory.
    std::vector<std::unique_ptr<testing::TempDir>> homes;
    std::vector<std::unique_ptr<testing::ServerProcess>> servers;
    for (int s = 0; s < c.servers; ++s) {
      homes.push_back(std::make_unique<testing::TempDir>());
      servers.push_back(testing::ServerAgainst(
          *homes.back(), upstream.base_url(),
          {{"SMALL_FILE_SIZE", "2000"}, {"DATA_DIR", dir.path() + "/data"}}));
      ASSERT_TRUE(servers.back()->Start()) << servers.back()->Stderr();
    }
    const testing::ChatTurns ask = {{"user", "@" + dir.path() + "/lib/ what is in it?"}};
    testing::ChatAnswer first, second;
    std::thread other([&] { second = testing::PostChat(servers.back()->port(), "", ask); });
    first = testing::PostChat(servers.front()->port(), "", ask);
    other.join();

    for (const testing::ChatAnswer* a : {&first, &second}) {
      EXPECT_EQ(a->status, 200) << a->body;
      EXPECT_FALSE(a->has_notices) << a->notices;  // no file failed or was left out
    }
    // Both questions found files to index, so they overlapped (the later one may arrive after
    // the first files were stored on a loaded machine)...
    std::vector<int> pending;
    for (const auto& s : servers) {
      for (int n : PendingCounts(s->Stderr())) pending.push_back(n);
    }
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(std::max(pending[0], pending[1]), kFiles);
    EXPECT_GT(std::min(pending[0], pending[1]), 0);
    // ...and each segmentation and file summary was asked for once.
    std::map<std::string, int> segment_calls, summary_calls;
    for (const testing::ReceivedRequest& r : upstream.Requests()) {
      if (testing::IsSegmentRequest(r)) segment_calls[r.Message("user")] += 1;
      if (IsFileSummaryRequest(r)) summary_calls[r.Message("user")] += 1;
    }
    EXPECT_GE(segment_calls.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(summary_calls.size(), static_cast<size_t>(kFiles));
    for (const auto& calls : {segment_calls, summary_calls}) {
      for (const auto& [prompt, count] : calls) {
        EXPECT_EQ(count, 1) << prompt.substr(0, 200);
      }
    }
  }
}

}  // namespace
}  // namespace quirevo
