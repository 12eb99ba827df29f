// What is read from the user's files and when: nothing through links out of a named folder or
// through a file swapped for a link, no file that commonly holds secrets unless named, records
// found wrong are repaired at that question, and unchanged files are never indexed again. The real
// binary against the fake upstream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "store/storage_paths.h"
#include "util/json.h"
#include "util/md5.h"

namespace quirevo {
namespace {

using testing::ReceivedRequest;
namespace fs = std::filesystem;

bool IsIndexingRequest(const ReceivedRequest& r) {
  return testing::IsSegmentRequest(r) || testing::IsChunkSummaryRequest(r) ||
         r.Message("user").rfind("你是一个文档摘要助手", 0) == 0;
}

// The pipeline's replies, with every line of a segmentation prompt its own chunk: a short title
// line, a blank line and a last line each get records of their own.
testing::ScriptedReply LinePerChunkReplies() {
  testing::ScriptedReply r = testing::PipelineReplies();
  auto pipeline = r.respond;
  r.respond = [pipeline](const ReceivedRequest& req) -> std::string {
    if (!testing::IsSegmentRequest(req)) return pipeline(req);
    auto [a, b] = testing::SegmentLines(req);
    std::string rows;
    for (long i = a; i <= b; ++i) {
      rows += "temp_" + std::to_string(i) + "|line " + std::to_string(i) + "|" + std::to_string(i) +
              "|" + std::to_string(i) + "\n";
    }
    return rows;
  };
  return r;
}

class IndexedFilesTest : public testing::ServerTest {
 protected:
  void SetUp() override { upstream_.SetDefault(LinePerChunkReplies()); }

  testing::ChatAnswer Ask(const std::string& conversation, const std::string& text) {
    auto got = testing::PostChat(server_->port(), conversation, {{"user", text}});
    EXPECT_EQ(got.status, 200) << got.body;
    return got;
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_->port());
    return cli.Get(path);
  }
  Json Registry() { return Json::parse(testing::ReadFileText(data_ + "/files.json")); }
  std::string ChunksPath(const std::string& file) {
    return NewDataPaths(data_).GetChunksJSONPath(file);
  }
  // Everything the model was sent for the last answer (its notices included).
  std::string LastQuestionSent() {
    auto requests = upstream_.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (!testing::IsInternalRequest(*it)) return it->AllContent();
    }
    return "";
  }
  size_t IndexingCalls() {
    size_t n = 0;
    for (const auto& r : upstream_.Requests()) n += IsIndexingRequest(r) ? 1 : 0;
    return n;
  }
  std::string AllSent() {
    std::string all;
    for (const auto& r : upstream_.Requests()) all += r.body + "\n";
    return all;
  }
};

TEST_F(IndexedFilesTest, SecretsInANamedFolderStayHome) {
  std::string key = dir_.Write("private/key.txt", "PRIVATE-KEY-7c1e\n");
  std::string lib = dir_.path() + "/lib";
  std::string notes = dir_.Write("lib/notes.md", "otters hold hands while sleeping\n");
  dir_.Write("lib/credentials.json", R"({"token": "CRED-TOKEN-5d2a"})");
  dir_.Write("lib/.ssh/config.txt", "SSH-CONF-91b3\n");
  dir_.Write("lib/.git/description.txt", "GIT-DESC-44aa\n");
  fs::create_symlink(key, lib + "/key.txt");
  fs::create_directory_symlink(dir_.path() + "/private", lib + "/private");
  Start();

  Ask("s1", "@" + lib + "/ what is here?");
  std::string sent = LastQuestionSent();
  EXPECT_NE(sent.find("links leading outside the folder, not followed: key.txt, private"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("skipped, may hold secrets (name one directly to use it): .git/, .ssh/, "
                      "credentials.json"),
            std::string::npos)
      << sent;
  EXPECT_EQ(Registry()["files"].size(), 1u) << Registry().dump();
  EXPECT_EQ(AllSent().find("CRED-TOKEN-5d2a"), std::string::npos);

  // Named directly, a file named like a secret is read: the user asked for it.
  Ask("s2", "@" + lib + "/credentials.json what is the token?");
  EXPECT_TRUE(Registry()["files"].contains(lib + "/credentials.json"));
  EXPECT_NE(AllSent().find("CRED-TOKEN-5d2a"), std::string::npos);

  // An indexed file swapped for a link to the key: neither the next question of its
  // conversation nor a passage reads through the link.
  fs::remove(notes);
  fs::create_symlink(key, notes);
  Ask("s1", "and now?");
  EXPECT_NE(LastQuestionSent().find(notes + ": a symbolic link, not followed"), std::string::npos)
      << LastQuestionSent();
  auto passage = Get("/api/passage?path=" + notes + "&start=0&end=100");
  ASSERT_TRUE(passage);
  EXPECT_EQ(passage->status, 409) << passage->body;
  EXPECT_NE(passage->body.find("replaced by a symbolic link"), std::string::npos) << passage->body;

  for (const char* secret : {"PRIVATE-KEY-7c1e", "SSH-CONF-91b3", "GIT-DESC-44aa"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(AllSent().find(secret), std::string::npos);
    EXPECT_EQ(passage->body.find(secret), std::string::npos);
  }
}

TEST_F(IndexedFilesTest, ARecordFoundWrongIsRepairedAtThatQuestion) {
  std::string file = dir_.Write("notes/plan.txt",
                                "first line of the plan\n"
                                "the middle holds the otter census\n"
                                "last line of the plan\n");
  Start({{"SMALL_FILE_SIZE", "10"}});
  Ask("r1", "@" + file + " what is the plan?");
  Json records = Json::parse(testing::ReadFileText(ChunksPath(file)));
  ASSERT_EQ(records["chunks"].size(), 3u) << records.dump();
  std::string middle_hash = records["chunks"][1]["hash"];

  // The middle record no longer matches the file; the count and the first and last records do.
  records["chunks"][1]["hash"] = Md5Hex("another text");
  {
    std::ofstream out(ChunksPath(file), std::ios::trunc);
    out << records.dump(2);
  }
  upstream_.Reset();
  for (const char* question : {"@notes/plan.txt how many otters?", "and the census again?"}) {
    SCOPED_TRACE(question);
    std::string text = question;
    if (text.starts_with('@')) text = "@" + dir_.path() + "/" + text.substr(1);
    upstream_.Reset();
    Ask("r1", text);
    // Only the damaged region is summarised again, at this very question.
    EXPECT_EQ(IndexingCalls(), 2u);  // the region's summary and the file's
    // A question naming the file is answered from the repaired records.
    if (text.starts_with('@')) {
      EXPECT_NE(LastQuestionSent().find("the middle holds the otter census"), std::string::npos)
          << LastQuestionSent();
    }
    Json repaired = Json::parse(testing::ReadFileText(ChunksPath(file)));
    EXPECT_EQ(repaired["chunks"][1]["hash"], middle_hash);
    // Then damage it again for the follow-up, which does not name the file.
    records = repaired;
    records["chunks"][1]["hash"] = Md5Hex("another text");
    std::ofstream out(ChunksPath(file), std::ios::trunc);
    out << records.dump(2);
  }
}

TEST_F(IndexedFilesTest, UnchangedFilesOfEveryShapeAreNeverIndexedAgain) {
  struct Shape {
    const char* name;
    std::string text;
  };
  const Shape shapes[] = {
      {"title.md", "Quarterly report 2026\nrevenue grew in every region we serve\n"},
      {"title-29.md", "A title line of 29 bytes ok\nand the body follows it here\n"},
      {"emptied.txt", "this text will be removed\nentirely\n"},
      {"trailing.txt", "first line\nsecond line\n\n"},
      {"no-eol.txt", "no final line feed"},
      {"empty.txt", ""},
      {"short.txt", "hi\n"},
      {"crlf.txt", "one\r\ntwo\r\n"},
      {"blank-first.txt", "\nafter a blank line\n"},
      {"unicode.md", "标题\n正文内容在这里。\n"},
  };
  std::string lib = dir_.path() + "/lib";
  for (const Shape& s : shapes) dir_.Write(std::string("lib/") + s.name, s.text);
  Start({{"SMALL_FILE_SIZE", "10"}});
  Ask("u1", "@" + lib + "/ what do these say?");
  ASSERT_EQ(Registry()["files"].size(), std::size(shapes)) << Registry().dump();

  // Emptied after indexing: indexed once more and stored as the empty file it is.
  std::string emptied = lib + "/emptied.txt";
  ASSERT_EQ(::truncate(emptied.c_str(), 0), 0);
  Ask("u1", "@" + lib + "/ and now?");
  Json entry = Registry()["files"][emptied];
  EXPECT_EQ(entry["size"], 0) << entry.dump();
  EXPECT_EQ(entry["chunk_count"], 1) << entry.dump();

  upstream_.Reset();
  for (const std::string& question :
       {"@" + lib + "/ once more", "@" + lib + "/title.md @" + emptied + " these two?",
        std::string("and a follow-up naming nothing"), std::string("@all everything")}) {
    SCOPED_TRACE(question);
    Ask("u1", question);
    EXPECT_EQ(IndexingCalls(), 0u);
    // The records of the files named are used as they are, the title file's included.
    if (question.starts_with("@/")) {
      EXPECT_NE(LastQuestionSent().find("revenue grew in every region"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quirevo
