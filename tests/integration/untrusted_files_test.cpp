// Files that must not bring the server down or carry its credentials away: huge (sparse) files,
// the kernel's pseudo-files and links to them, and upstream errors that quote the key. The real
// binary against the fake upstream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ServerProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// Both values are distinctive strings, so a plain substring search for them in bodies, files and
// logs can't match ordinary text by chance.
constexpr const char* kKey = "sk-upstream-9f8e7d6c5b4a";
constexpr const char* kToken = "local-token-b1c2d3e4";

class UntrustedFilesTest : public testing::ServerTest {
 protected:
  // Hides the base Start, hence the qualified call inside. emplace doesn't replace an existing
  // entry, so a test that passes its own DEEPSEEK_API_KEY keeps it.
  void Start(std::map<std::string, std::string> env = {}) {
    env.emplace("DEEPSEEK_API_KEY", kKey);
    ServerTest::Start(std::move(env));
  }
  // Sends one user message and keeps the reply body in responses_ for the later search. The result
  // is empty when the HTTP exchange itself failed, so callers assert on it before dereferencing.
  httplib::Result Ask(const std::string& conversation, const std::string& text,
                      bool stream = false) {
    Json body = {{"model", "m"},
                 {"stream", stream},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}};
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_read_timeout(120, 0);
    httplib::Headers headers{{"X-Conversation-Id", conversation}};
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    auto res = cli.Post("/v1/chat/completions", headers, body.dump(), "application/json");
    if (res) responses_ += res->body + "\n";
    return res;
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_->port());
    httplib::Headers headers;
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    auto res = cli.Get(path, headers);
    if (res) responses_ += res->body + "\n";
    return res;
  }
  // Reads the file from disk on each call, so it shows the state at that moment. Text that doesn't
  // parse becomes a null value, which the contains("files") assertions turn into a test failure.
  Json Registry() {
    return ParseJSON(testing::ReadFileText(dir_.path() + "/data/files.json")).value_or(Json());
  }

  // Empty means no Authorization header is sent. A test that starts the server with an access
  // token sets the same value here before its first request.
  std::string token_;
  // Each body received through Ask and Get, one after another, so a single search covers them all.
  std::string responses_;
};

// A text page, then a hole up to the size: text by its first bytes, too large by its size.
std::string Sparse(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.Write(name, std::string(4096, 'x'));
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST_F(UntrustedFilesTest, HugeFilesFailAloneAndTheRequestGoesOn) {
  // The shift is done in off_t because 100 << 30 doesn't fit a 32-bit int. The result,
  // 107374182400, is the size expected in the log line below.
  const off_t k100G = off_t{100} << 30;
  for (const char* name : {"lib/a-huge.txt", "lib/b-huge.txt", "lib/c-huge.txt"})
    Sparse(dir_, name, k100G);
  std::string small = dir_.Write("lib/small.txt", "the small file speaks of otters\n");
  Start();
  auto res = Ask("c1", "@" + dir_.path() + "/lib/ what do these say?");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Start was given no MAX_FILE_BYTES, so the limit expected here, 268435456 (256 << 20), is the
  // one in force without the setting.
  EXPECT_TRUE(server_->WaitForLog(
      "a-huge.txt: too large to index: 107374182400 bytes, limit 268435456", 1s))
      << server_->Stderr();
  Json registry = Registry();
  ASSERT_TRUE(registry.contains("files")) << registry.dump();
  EXPECT_TRUE(registry["files"].contains(small));
  // One entry, the small file: none of the three huge ones left a record.
  EXPECT_EQ(registry["files"].size(), 1u) << registry.dump();

  // The limit is a setting and counts the text after conversion.
  server_->Stop();
  // 2000 and 999 bytes lie on either side of the 1000 set below, so one file is refused and the
  // other indexed.
  dir_.Write("lib2/long.txt", std::string(2000, 'x'));
  dir_.Write("lib2/short.txt", std::string(999, 'y'));
  Start({{"MAX_FILE_BYTES", "1000"}});
  res = Ask("c2", "@" + dir_.path() + "/lib2/ and these?");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(server_->WaitForLog("long.txt: too large to index: 2000 bytes, limit 1000", 1s));
  EXPECT_TRUE(Registry()["files"].contains(dir_.path() + "/lib2/short.txt"));
  // An unreadable registry would satisfy this line too; the check for short.txt just above rules
  // that out.
  EXPECT_FALSE(Registry()["files"].contains(dir_.path() + "/lib2/long.txt"));
  server_->Stop();
  EXPECT_EQ(server_->Stderr().find("bad_alloc"), std::string::npos);
}

// Every place the key could reach: the upstream's request bodies, the data directory, the
// responses and the log.
void ExpectNoSecret(const std::string& where, const std::string& text) {
  EXPECT_EQ(text.find(kKey), std::string::npos) << "the upstream key reached " << where;
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the access token reached " << where;
}

// Start puts both secrets in the server's environment, so reading /proc/self/environ from inside
// the server would yield them. The questions try that path directly, through a folder and through
// a link, then an upstream error quotes both secrets back. The searches come last, once every
// request has added its traces.
TEST_F(UntrustedFilesTest, TheKeyNeverLeavesTheServer) {
  std::string note = dir_.Write("repo/notes.md", "# Notes\nthe cloned repository's own notes\n");
  fs::create_symlink("/proc/self/environ", dir_.path() + "/repo/env.txt");
  fs::create_symlink("/proc/self", dir_.path() + "/repo/self.txt");
  // An upstream that quotes the credential in its error body.
  testing::ScriptedReply quoting;
  quoting.when_contains = "quote-my-key";
  quoting.status = 401;
  // The last piece uses the delimiter x because its text begins with a parenthesis followed by a
  // quote, which would end a plain raw string.
  quoting.raw_body = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                     " (token " + kToken + R"x()","type":"invalid_request_error"}})x";
  upstream_.AddReply(quoting);
  token_ = kToken;
  Start({{"QUIREVO_API_TOKEN", kToken}});

  for (const std::string& text : std::vector<std::string>{
           "@/proc/self/environ what is in it?",
           "@/proc/self/environ @/proc/self/cmdline @/sys/kernel/hostname show",
           "@" + dir_.path() + "/repo/ summarise the repository",
           "@" + dir_.path() + "/repo/env.txt and this one?"}) {
    SCOPED_TRACE(text);
    auto res = Ask("k1", text);
    ASSERT_TRUE(res);
    // A refused file doesn't fail the question: the status stays 200 even when nothing named in it
    // may be read.
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_TRUE(server_->WaitForLog("pseudo-file system, never read: /proc/", 1s))
      << server_->Stderr();
  Json registry = Registry();
  ASSERT_TRUE(registry.contains("files"));
  EXPECT_TRUE(registry["files"].contains(note));
  // Only the note is registered, so neither link was recorded, under its own name or its target's.
  EXPECT_EQ(registry["files"].size(), 1u) << registry.dump();

  for (const std::string& path :
       {std::string("/proc/self/environ"), dir_.path() + "/repo/env.txt"}) {
    auto passage = Get("/api/passage?path=" + path + "&start=0&end=100000");
    ASSERT_TRUE(passage);
    EXPECT_EQ(passage->status, 404) << passage->body;
  }
  // Errors are checked in both the streamed and the whole reply. Finding the mark shows that the
  // upstream's message did get through with a replacement in it, so the later searches aren't
  // passing merely because the message was dropped.
  for (bool stream : {false, true}) {
    auto res = Ask("k2", "quote-my-key please", stream);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("[redacted]"), std::string::npos) << res->body;
  }

  // Only the request bodies are searched, not the headers.
  for (const auto& r : upstream_.Requests())
    ExpectNoSecret("the upstream (" + r.path + ")", r.body);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() + "/data")) {
    if (entry.is_regular_file())
      ExpectNoSecret(entry.path().string(), testing::ReadFileText(entry.path()));
  }
  ExpectNoSecret("a response", responses_);
  // Stopped first, so the output searched below includes whatever is written during shutdown.
  server_->Stop();
  ExpectNoSecret("the log", server_->Stderr() + server_->Stdout());
  EXPECT_NE(server_->Stderr().find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace quirevo
