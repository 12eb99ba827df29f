// Folders that conversations named are kept indexed between questions: a change, a new file or a
// new subfolder is indexed in the background without anyone asking, a deleted folder stops being
// watched and the conversation is told, WATCH=0 leaves everything to question time, and folders
// beyond MAX_WATCHES fall back to question time with one log line. The real binary against the
// fake upstream; waits poll the page's API and end at a bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls until done() holds or the bound passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool IsIndexingRequest(const testing::ReceivedRequest& r) {
  return testing::IsSegmentRequest(r) || testing::IsChunkSummaryRequest(r) ||
         r.Message("user").rfind("你是一个文档摘要助手", 0) == 0;
}

class WatchTest : public testing::ServerTest {
 protected:
  testing::ChatAnswer Ask(const std::string& conversation, const std::string& text) {
    auto got = testing::PostChat(server_->port(), conversation, {{"user", text}});
    EXPECT_EQ(got.status, 200) << got.body;
    return got;
  }

  Json Library() {
    httplib::Client cli("127.0.0.1", server_->port());
    auto res = cli.Get("/api/files");
    if (!res || res->status != 200) return Json();
    return Json::parse(res->body);
  }

  // The library's entry for the file, null when it has none.
  Json FileEntry(const std::string& path) {
    Json library = Library();
    if (!library.is_object()) return Json();
    for (const Json& f : library["files"]) {
      if (f["path"] == path) return f;
    }
    return Json();
  }

  // True once the file is indexed as it is now on disk.
  bool IndexedAsItIs(const std::string& path) {
    Json f = FileEntry(path);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return f.is_object() && !ec && f["state"] == "indexed" &&
           f["size"].get<int64_t>() == static_cast<int64_t>(size);
  }

  Json FolderState(const std::string& folder) {
    Json library = Library();
    if (!library.is_object()) return Json();
    for (const Json& f : library["watch"]["folders"]) {
      if (f["path"] == folder) return f;
    }
    return Json();
  }

  std::string lib_ = dir_.path() + "/lib";
};

TEST_F(WatchTest, ChangedAndNewFilesAreIndexedWithoutAQuestion) {
  std::string a = dir_.Write("lib/a.txt", "alpha, the first version\n");
  Start();
  Ask("w1", "@" + lib_ + "/ what does alpha say?");
  ASSERT_TRUE(IndexedAsItIs(a));
  const size_t asked = upstream_.RequestCount();

  // A changed file, and a new file in a new subfolder.
  dir_.Write("lib/a.txt", "alpha, the second and longer version\n");
  std::string b = dir_.Write("lib/sub/b.txt", "beta, a new file\n");
  EXPECT_TRUE(WaitUntil([&] { return IndexedAsItIs(a) && IndexedAsItIs(b); }))
      << Library().dump(1) << server_->Stderr();
  // The new subfolder is watched itself: a later change there is seen too.
  dir_.Write("lib/sub/b.txt", "beta, changed once more in its subfolder\n");
  EXPECT_TRUE(WaitUntil([&] { return IndexedAsItIs(b); })) << server_->Stderr();

  // Nobody asked: every upstream call since the question indexed.
  auto requests = upstream_.Requests();
  ASSERT_GT(requests.size(), asked);
  for (size_t i = asked; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(IsIndexingRequest(requests[i])) << requests[i].Message("user");
  }
  EXPECT_NE(server_->Stderr().find("new or changed files in the background"), std::string::npos);
  EXPECT_EQ(FolderState(lib_)["state"], "watched");
}

TEST_F(WatchTest, BackgroundIndexingTakesAQuarterOfTheUpstreamCalls) {
  dir_.Write("lib/a.txt", "alpha\n");
  Start({{"MAX_UPSTREAM_CALLS", "8"}});
  Ask("w6", "@" + lib_ + "/ what does alpha say?");
  testing::ScriptedReply slow = testing::PipelineReplies();
  slow.delay_ms = 150;
  upstream_.SetDefault(slow);
  upstream_.Reset();
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(dir_.Write("lib/n" + std::to_string(i) + ".txt",
                               "note " + std::to_string(i) + " written after the question\n"));
  }
  EXPECT_TRUE(WaitUntil([&] {
    return std::ranges::all_of(files, [&](const std::string& f) { return IndexedAsItIs(f); });
  })) << server_->Stderr();
  // Twelve files could take all eight places; the background keeps to two.
  EXPECT_EQ(upstream_.MaxInFlight(), 2);
}

TEST_F(WatchTest, FoldersOfStoredConversationsAreWatchedAfterARestart) {
  dir_.Write("lib/a.txt", "alpha\n");
  Start();
  Ask("w2", "@" + lib_ + "/ what does alpha say?");
  server_->Stop();
  // Written while no server ran: found at start, indexed once the folder is quiet.
  std::string c = dir_.Write("lib/c.txt", "gamma, written while the server was down\n");
  Start();
  EXPECT_TRUE(WaitUntil([&] { return IndexedAsItIs(c); })) << server_->Stderr();
  EXPECT_NE(server_->Stderr().find("[Watch] 1 folders of 1 conversations"), std::string::npos)
      << server_->Stderr();
}

TEST_F(WatchTest, DeletedFolderStopsBeingWatchedWithANotice) {
  dir_.Write("lib/a.txt", "alpha\n");
  Start();
  Ask("w3", "@" + lib_ + "/ what does alpha say?");
  fs::remove_all(lib_);
  EXPECT_TRUE(WaitUntil([&] { return FolderState(lib_)["state"] == "stopped"; }))
      << Library().dump(1);
  EXPECT_EQ(FolderState(lib_)["reason"],
            "the folder was deleted or moved; it is no longer watched");
  EXPECT_EQ(Count(server_->Stderr(), "[Watch] stopped watching"), 1u) << server_->Stderr();

  // The conversation's next question says so, once.
  auto notices = [](const testing::ChatAnswer& got) {
    Json list = testing::DecodeNoticesHeader(got.notices);
    size_t n = 0;
    for (const Json& item : list.is_array() ? list : Json::array()) {
      if (item.value("reason", "").find("no longer watched") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(notices(Ask("w3", "and what else?")), 1u);
  EXPECT_EQ(notices(Ask("w3", "anything more?")), 0u);
}

TEST_F(WatchTest, WatchOffIndexesNothingInTheBackground) {
  dir_.Write("lib/a.txt", "alpha\n");
  Start({{"WATCH", "0"}});
  Ask("w4", "@" + lib_ + "/ what does alpha say?");
  const size_t asked = upstream_.RequestCount();
  std::string d = dir_.Write("lib/d.txt", "delta, added after the question\n");
  // Well past the quiet period a watcher would wait: nothing was indexed.
  EXPECT_FALSE(server_->WaitForLog("in the background", 4s));
  EXPECT_EQ(upstream_.RequestCount(), asked);
  EXPECT_TRUE(FileEntry(d).is_null());
  EXPECT_EQ(Library()["watch"]["enabled"], false);
  EXPECT_NE(server_->Stderr().find("[Watch] off (WATCH=0)"), std::string::npos);
  // The question-time check still finds it.
  Ask("w4", "and now?");
  EXPECT_TRUE(IndexedAsItIs(d)) << server_->Stderr();
}

TEST_F(WatchTest, FoldersBeyondTheWatchLimitFallBackWithOneLogLine) {
  dir_.Write("small/a.txt", "alpha\n");
  for (const char* big : {"big1", "big2"}) {
    for (const char* sub : {"s1", "s2", "s3"}) {
      dir_.Write(std::string(big) + "/" + sub + "/f.txt", std::string("file in ") + sub + "\n");
    }
  }
  // The small folder takes one watch; each big one would take four.
  Start({{"MAX_WATCHES", "3"}});
  const std::string small = dir_.path() + "/small";
  const std::string big1 = dir_.path() + "/big1";
  const std::string big2 = dir_.path() + "/big2";
  Ask("w5", "@" + small + "/ @" + big1 + "/ what is there?");
  Ask("w5", "@" + big2 + "/ and here?");
  EXPECT_EQ(FolderState(small)["state"], "watched");
  for (const std::string& big : {big1, big2}) {
    SCOPED_TRACE(big);
    EXPECT_EQ(FolderState(big)["state"], "unwatched");
  }
  EXPECT_EQ(Count(server_->Stderr(), "[Watch] watch limit reached (MAX_WATCHES=3)"), 1u)
      << server_->Stderr();

  // A watched folder is still kept fresh; one beyond the limit waits for the next question.
  std::string in_small = dir_.Write("small/new.txt", "new in the small folder\n");
  std::string in_big = dir_.Write("big1/s1/new.txt", "new in the big folder\n");
  EXPECT_TRUE(WaitUntil([&] { return IndexedAsItIs(in_small); })) << server_->Stderr();
  EXPECT_TRUE(FileEntry(in_big).is_null());
  Ask("w5", "what is new?");
  EXPECT_TRUE(IndexedAsItIs(in_big)) << server_->Stderr();
}

}  // namespace
}  // namespace quirevo
