/*
 * Runs library-wide retrieval against a scripted model server and files in a temporary directory.
 * HandleAllFiles works in two steps: the model first picks files from their summaries, then picks
 * chunks from the outlines of those files. HandleAllFilesFromOutline skips the first step and
 * offers the outlines directly. The tests tell the steps apart by the text "files_summary", which
 * the selection prompt contains, and let a default reply answer the chunk step.
 */
#include "service/library_retrieval.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "fake_upstream.h"
#include "server_process.h"
#include "store/global_index.h"
#include "store/store.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

// The bare name and the sentence hold no path separator and are dropped. The indented notes.md is
// trimmed, then found to be a repeat. A list number is not stripped, so "1. D:\\docs\\合同.docx"
// counts as a different path and stays.
TEST(ParseRelevantFiles, PathLikeLinesOnce) {
  EXPECT_EQ(parseRelevantFiles("D:\\docs\\合同.docx\n/home/u/notes.md\n合同.docx\n以上是相关文件\n"
                               "  /home/u/notes.md  \n1. D:\\docs\\合同.docx\nC:/x"),
            (std::vector<std::string>{"D:\\docs\\合同.docx", "/home/u/notes.md",
                                      "1. D:\\docs\\合同.docx", "C:/x"}));
}

class AllFilesTest : public ::testing::Test {
 protected:
  AllFilesTest() : client_(up_.base_url(), "k", "m"), paths_(NewDataPaths(dir_.path() + "/data")) {}

  // Registers a file with an outline of the given ids, records for all but `unstored`, and an
  // optional summary.
  void AddFile(const std::string& path, std::vector<std::string> ids, const std::string& summary,
               const std::string& unstored = "") {
    std::vector<Chunk> outline;
    ChunksFile doc{path, {}};
    // Ranges are ten wide and follow each other: the first id gets 0 to 10, the second 10 to 20.
    // The position also moves on for the unstored id, so ids after it keep their place.
    int64_t at = 0;
    for (const auto& id : ids) {
      // The outline carries 0, 0 as its range. Only the stored record has the real one, so a
      // non-zero range in a result must have come from the store.
      outline.push_back({id, path, "about " + id, 0, 0});
      if (id != unstored) doc.Chunks.push_back(MakeMeta(id, at, at + 10, "", ""));
      at += 10;
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with a half-registered
    // file.
    ASSERT_TRUE(WritePerFileOutline(paths_, outline));
    ASSERT_TRUE(store_.WriteRecords(path, doc));
    if (!summary.empty()) {
      ASSERT_TRUE(WritePerFileSummary(paths_, path, summary));
    }
    registry_.Files[path] = FileEntry{};
  }

  // Members are built in this order, and later ones read earlier ones: client_ needs the address
  // of up_, paths_ needs dir_, and store_ needs paths_. Reordering them would use objects not yet
  // constructed.
  FakeUpstream up_;
  Client client_;
  testing::TempDir dir_;
  DataPaths paths_;
  Store store_{paths_.DataDir};
  FileRegistry registry_;
};

TEST_F(AllFilesTest, NoSummariesNoModelCall) {
  AddFile("/d/a.md", {"chunk_001"}, "");
  auto r = HandleAllFiles(client_, store_, registry_, "q", 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(up_.RequestCount(), 0u);
  // An empty registry likewise gives an empty result without asking the model.
  EXPECT_TRUE(HandleAllFilesFromOutline(client_, store_, FileRegistry{}, "q", 20)->empty());
  EXPECT_EQ(up_.RequestCount(), 0u);
}

TEST_F(AllFilesTest, TwoLevelsWithRangesFilled) {
  AddFile("/d/a.md", {"chunk_001", "chunk_002"}, "about a", "chunk_002");
  AddFile("/d/b.md", {"chunk_001"}, "about b");
  ScriptedReply select;
  select.when_contains = "files_summary";
  // Of the three lines, only the first names a registered file. The unknown path and the prose
  // line must fall away, which leaves one file for the second step.
  select.content = "/d/a.md\n/d/never-indexed.md\n说明";
  up_.AddReply(select);
  ScriptedReply chunks;
  chunks.content = "x chunk_002\ny chunk_001";
  up_.SetDefault(chunks);
  auto r = HandleAllFiles(client_, store_, registry_, "问题", 20);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  // The model's order is kept, chunk_002 first. That chunk has no stored record, so it is still
  // returned but with its range left at 0, 0.
  EXPECT_EQ((*r)[0], (Chunk{"chunk_002", "/d/a.md", "about chunk_002", 0, 0}));
  EXPECT_EQ((*r)[1], (Chunk{"chunk_001", "/d/a.md", "about chunk_001", 0, 10}));
  auto reqs = up_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Message("system"),
            "你是一个文档检索助手。以下是系统中所有已处理文件的摘要：\n\n<files_summary>\n<files>\n"
            "<file_summary path=\"/d/a.md\">about a</file_summary>\n"
            "<file_summary path=\"/d/b.md\">about b</file_summary>\n</files>\n</files_summary>\n\n"
            "请根据用户的问题，列出最相关的文件路径，每行一个，最多 5 "
            "个。\n只输出文件路径，不要输出其他内容。");
  EXPECT_EQ(reqs[1].Message("system").rfind("你是一个文档检索助手。以下是文档的索引大纲：", 0), 0u)
      << "one chosen file with chunks uses the single-file outline";
}

TEST_F(AllFilesTest, FailuresAreWrapped) {
  AddFile("/d/a.md", {"chunk_001"}, "about a");
  ScriptedReply down;
  down.status = 500;
  down.raw_body = "x";
  up_.SetDefault(down);
  auto select = HandleAllFiles(client_, store_, registry_, "q", 20);
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().message, "select files: API error 500: x");

  // The 500 reply was set as the default and still answers whatever the new reply does not match.
  // Selection now succeeds and the chunk step fails, which shows the second prefix.
  up_.ClearReplies();
  ScriptedReply pick;
  pick.when_contains = "files_summary";
  pick.content = "/d/a.md";
  up_.AddReply(pick);
  auto retrieve = HandleAllFiles(client_, store_, registry_, "q", 20);
  ASSERT_FALSE(retrieve);
  EXPECT_EQ(retrieve.error().message, "retrieve chunks: retrieve: API error 500: x");
  // Called directly, the outline step reports "retrieve: "; HandleAllFiles puts "retrieve chunks:
  // " in front of that same message.
  auto outline = HandleAllFilesFromOutline(client_, store_, registry_, "q", 20);
  ASSERT_FALSE(outline);
  EXPECT_EQ(outline.error().message, "retrieve: API error 500: x");
}

// A library whose summaries exceed the budget is offered in batches that each fit, and the files
// chosen from them are offered again until one prompt holds them all: every file can still be
// chosen, and no prompt grows with the library.
TEST_F(AllFilesTest, LargeLibraryIsChosenFromInRounds) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/lib/f%02d.md", i);
    AddFile(name, {"chunk_001"}, "summary of file " + std::to_string(i));
  }
  // The model picks, from whatever it is shown, the files whose number ends in 7 (at most 5).
  ScriptedReply pick;
  pick.when_contains = "files_summary";
  pick.respond = [](const testing::ReceivedRequest& req) {
    std::string system = req.Message("system"), out;
    int named = 0;
    // Skipping the six characters of path=" gives the start of the path, and the next quote ends
    // it. With two-digit names the fourth character from the end is the last digit: the 7 in
    // "/lib/f07.md".
    for (size_t at = system.find("path=\""); at != std::string::npos && named < 5;
         at = system.find("path=\"", at + 1)) {
      std::string path = system.substr(at + 6, system.find('"', at + 6) - at - 6);
      if (path[path.size() - 4] == '7') {
        out += path + "\n";
        ++named;
      }
    }
    return out;
  };
  up_.AddReply(pick);
  ScriptedReply chunks;
  chunks.content = "";
  // One line for each of the five chosen files, so the files in the result show which ones the
  // selection passed on.
  for (int f = 1; f <= 5; ++f)
    chunks.content += "片段 (file " + std::to_string(f) + ", chunk_001)\n";
  up_.SetDefault(chunks);

  struct Case {
    int64_t budget;
    // 1 asks for exactly one selection prompt; 0 means several, checked against a lower bound
    // below.
    size_t selection_calls;
  };
  const Case cases[] = {
      {1000000, 1},  // everything fits: one prompt, as before
      {600, 0},      // 60 summaries of about 67 bytes: batches of 8, then a final round
      {410, 0},      // batches of 6; the six files chosen fit the final round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // The replies are scripted once before the loop, and the later budgets still depend on them
    // after this call.
    up_.Reset();
    auto r = HandleAllFiles(client_, store_, registry_, "q", 20, c.budget);
    ASSERT_TRUE(r) << r.error().message;
    std::set<std::string> files;
    for (const Chunk& chunk : *r) files.insert(chunk.FilePath);
    // Six files end in 7, but a pick stops at five, so f57 is left out. With small budgets the six
    // come from separate batches and meet again in the final round, which has to end with the same
    // five.
    EXPECT_EQ(files, (std::set<std::string>{"/lib/f07.md", "/lib/f17.md", "/lib/f27.md",
                                            "/lib/f37.md", "/lib/f47.md"}));
    size_t selection_calls = 0;
    for (const auto& req : up_.Requests()) {
      std::string system = req.Message("system");
      if (system.find("files_summary") == std::string::npos) continue;
      ++selection_calls;
      size_t start = system.find("<files>\n"), end = system.find("</files>");
      // Subtracting 8 takes off the "<files>\n" tag itself, so only the entries are measured. The
      // floor of 70 leaves room for a single entry; the budgets used here are all larger.
      EXPECT_LE(static_cast<int64_t>(end - start - 8), std::max<int64_t>(c.budget, 70)) << system;
    }
    if (c.selection_calls == 1) {
      EXPECT_EQ(selection_calls, 1u);
    } else {
      // The bound is 60 * 60 / 600 = 6 for the budget of 600 and 3600 / 410 = 8 for 410. Batches
      // of 8 need eight prompts and batches of 6 need ten, each plus the final round.
      EXPECT_GT(selection_calls, kFiles * 60 / static_cast<size_t>(c.budget));
    }
  }
}

TEST_F(AllFilesTest, WholeOutlineAcrossFiles) {
  AddFile("/d/a.md", {"chunk_001"}, "");
  AddFile("/d/b.md", {"chunk_001", "chunk_002"}, "");
  ScriptedReply reply;
  // Both files have a chunk_001 and file numbers start at 1, so "file 2" is what leads to /d/b.md.
  // Its second chunk has the stored range 10 to 20.
  reply.content = "t (file 2, chunk_002)";
  up_.SetDefault(reply);
  auto r = HandleAllFilesFromOutline(client_, store_, registry_, "q", 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Chunk>{{"chunk_002", "/d/b.md", "about chunk_002", 10, 20}}));
}

}  // namespace
}  // namespace quirevo
