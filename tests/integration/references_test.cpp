// References that cannot be used are reported, never silent, and the server's own files are
// never indexed: the real binary against the fake upstream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "util/json.h"
#include "util/md5.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ReceivedRequest;
using testing::ServerProcess;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::kSystemPrompt;
constexpr const char* kNoticeIntro =
    "用户引用的以下文件或目录未能读取，回答时请告诉用户这些内容没有被阅读：";

using Messages = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  std::string body;
  std::string sources;
  Json notices = Json::array();  // decoded X-Quirevo-Notices; empty when the header is absent
  bool has_notices = false;
};

Json DecodeNotices(const std::string& header) {
  std::string b64 = header;
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  int bits = 0, value = 0;
  for (char c : b64) {
    if (c == '=') break;
    value = value * 64 + static_cast<int>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return Json::parse(bytes);
}

class ReferencesTest : public testing::ServerTest {
 protected:
  Answer Ask(const std::string& conversation, const Messages& messages) {
    testing::ChatAnswer got = testing::PostChat(server_->port(), conversation, messages);
    Answer a{got.status, got.body, got.sources};
    a.has_notices = got.has_notices;
    if (a.has_notices) a.notices = DecodeNotices(got.notices);
    return a;
  }

  // The conversation sent upstream for the answer (not one of the pipeline's own prompts).
  Messages FinalMessages() {
    auto requests = upstream_.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (testing::IsInternalRequest(*it)) continue;
      Messages out;
      for (const auto& m : it->json["messages"]) out.emplace_back(m["role"], m["content"]);
      return out;
    }
    return {};
  }

  Json Registry() { return Json::parse(testing::ReadFileText(data_ + "/files.json")); }
};

Json NoticeList(std::initializer_list<std::pair<std::string, std::string>> items) {
  Json list = Json::array();
  for (const auto& [path, reason] : items) list.push_back(Json{{"path", path}, {"reason", reason}});
  return list;
}

TEST_F(ReferencesTest, EveryUnusableReferenceIsReportedToClientAndModel) {
  std::string good = dir_.Write("docs/good.md", "The warranty lasts 24 months.\n");
  dir_.Write("empty/archive.zip", std::string("PK\x03\x04", 4) + "not text");
  std::string missing = dir_.path() + "/docs/missing.md";
  std::string empty_folder = dir_.path() + "/empty";
  Start();
  // The registry only exists after a first indexing; it is the data directory's own file.
  ASSERT_EQ(Ask("c0", {{"user", "@" + good + " hi"}}).status, 200);
  std::string registry = data_ + "/files.json";
  ASSERT_TRUE(fs::exists(registry));
  upstream_.Reset();

  Answer a = Ask("c1", {{"system", "be brief"},
                        {"user", "@" + good + " @" + missing + " @" + empty_folder + "/ @" +
                                     registry + " how long is the warranty?"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.has_notices);
  EXPECT_EQ(a.notices, NoticeList({{missing, "not found"},
                                   {empty_folder, "no indexable files in this folder"},
                                   {empty_folder,
                                    "skipped, not documents Quirevo can read: 1 archive "
                                    "(archive.zip)"},
                                   {registry, "inside the data directory"}}));
  EXPECT_FALSE(a.sources.empty()) << "the usable file still answers";

  Messages sent = FinalMessages();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], std::make_pair(std::string("system"), std::string(kSystemPrompt)));
  EXPECT_EQ(sent[1].first, "system");
  EXPECT_EQ(sent[1].second, std::string(kNoticeIntro) + "\n- " + missing + "：not found\n- " +
                                empty_folder + "：no indexable files in this folder\n- " +
                                empty_folder +
                                "：skipped, not documents Quirevo can read: 1 archive "
                                "(archive.zip)\n- " +
                                registry + "：inside the data directory");
  EXPECT_NE(sent[2].second.find("The warranty lasts 24 months."), std::string::npos);
  EXPECT_EQ(sent[4], std::make_pair(std::string("system"), std::string("be brief")));
}

// Long made-up paths by the dozen: the answer's header stays small enough for any client and
// counts what it leaves out, the conversation's progress record keeps every one, and the log
// gets one line for all of them.
TEST_F(ReferencesTest, ManyLongMissingPathsStayWithinTheHeaderAndAllAreInTheProgressRecord) {
  std::string good = dir_.Write("docs/good.md", "The warranty lasts 24 months.\n");
  std::vector<std::string> missing;
  std::string question = "@" + good;
  for (int i = 0; i < 60; ++i) {
    std::string path = dir_.path() + "/gone";
    for (int level = 0; level < 4; ++level) path += "/" + std::string(200, 'a' + level);
    missing.push_back(path + "/n" + std::to_string(i) + ".md");
    question += " @" + missing.back();
  }
  Start();
  testing::ChatAnswer got =
      testing::PostChat(server_->port(), "long", {{"user", question + " ok?"}});
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_TRUE(got.has_notices);
  EXPECT_LE(std::string("X-Quirevo-Notices: ").size() + got.notices.size() + 2, 8192u);
  Json header = DecodeNotices(got.notices);
  ASSERT_GE(header.size(), 2u);
  const size_t listed = header.size() - 1;
  for (size_t i = 0; i < listed; ++i) {
    EXPECT_EQ(header[i], NoticeList({{missing[i], "not found"}})[0]) << i;
  }
  EXPECT_EQ(
      header.back(),
      NoticeList({{"", std::to_string(60 - listed) + " more references could not be used"}})[0]);

  httplib::Client cli("127.0.0.1", server_->port());
  auto res = cli.Get("/api/progress/long");
  ASSERT_TRUE(res);
  Json progress = Json::parse(res->body);
  Json all = Json::array();
  for (const std::string& path : missing) all.push_back(NoticeList({{path, "not found"}})[0]);
  EXPECT_EQ(progress["notices"], all);

  std::string log = server_->Stderr();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find(dir_.path() + "/gone/", at)) != std::string::npos;) {
    size_t line_start = log.rfind('\n', at);
    size_t line_end = log.find('\n', at);
    std::string line = log.substr(line_start + 1, line_end - line_start - 1);
    if (line.find("[Step 5]") != std::string::npos) ++lines;
    at = line_end;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("[Step 5] 无法使用的引用 60 个, 首个: " + missing[0].substr(0, 100)),
            std::string::npos);
}

TEST_F(ReferencesTest, OnlyUnusableReferencesStillReachTheModelWithTheNotice) {
  std::string missing = dir_.path() + "/nowhere.md";
  Start();
  Answer a = Ask("c1", {{"system", "be brief"}, {"user", "summarise @" + missing + " please"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.notices, NoticeList({{missing, "not found"}}));
  EXPECT_EQ(FinalMessages(),
            (Messages{{"system", "be brief"},
                      {"system", std::string(kNoticeIntro) + "\n- " + missing + "：not found"},
                      {"user", "summarise nowhere.md please"}}));
}

TEST_F(ReferencesTest, RequestsWhoseReferencesWorkAreSentAsBefore) {
  std::string good = dir_.Write("docs/good.md", "The warranty lasts 24 months.\n");
  Start();
  Answer a = Ask("c1", {{"user", "@" + good + " warranty?"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.has_notices);
  Messages sent = FinalMessages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].second, kSystemPrompt);
  EXPECT_EQ(sent[1].first, "user");
  EXPECT_EQ(sent[2].first, "assistant");
  EXPECT_EQ(sent[3], std::make_pair(std::string("user"), std::string("good.md warranty?")));
}

TEST_F(ReferencesTest, DocumentWithoutTextIsAFailureNotAnEmptyChunk) {
  std::string converter = dir_.Write("bin/no-text", "#!/bin/sh\nexit 0\n");
  ::chmod(converter.c_str(), 0755);
  std::string scan = dir_.Write("docs/scan.pdf", "%PDF-1.4 an image only");
  std::string broken = dir_.Write("docs/broken.docx", "not a zip");
  std::string failing = dir_.Write("bin/fail", "#!/bin/sh\necho 'cannot open' >&2\nexit 3\n");
  ::chmod(failing.c_str(), 0755);

  Start({{"MARKITDOWN_CMD", converter}});
  Answer a = Ask("c1", {{"user", "@" + scan + " what does it say?"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.notices, NoticeList({{scan, "convert " + scan + ": no text could be extracted"}}));
  EXPECT_FALSE(fs::exists(data_ + "/files.json")) << "no empty chunk is registered";
  server_->Stop();

  Start({{"MARKITDOWN_CMD", failing}});
  a = Ask("c2", {{"user", "@" + broken + " what does it say?"}});
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0]["path"], broken);
  EXPECT_NE(a.notices[0]["reason"].get<std::string>().find("markitdown failed for " + broken),
            std::string::npos)
      << a.notices;
}

// The default data directory lies in the working folder; naming that folder must not index the
// server's own files, however often it is asked.
TEST_F(ReferencesTest, DataDirectoryIsNeverIndexed) {
  dir_.Write("notes/a.md", "alpha\n");
  dir_.Write("b.md", "beta\n");
  // The test's copy of the server and the record of its output lie in the folder too: a
  // program (counted as skipped) and text that is still growing.
  dir_.Write("ignore_path.txt", "bin/\nserver.stderr\nserver.stdout\nignore_path.txt\n");
  Start({{"DATA_DIR", "./data"}, {"LOG_LEVEL", "debug"}});  // to see each file picked
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Answer a = Ask("c1", {{"user", "@" + dir_.path() + "/ what is here?"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_FALSE(a.has_notices) << a.notices;
  }
  Json files = Registry()["files"];
  std::vector<std::string> registered;
  for (auto it = files.begin(); it != files.end(); ++it) registered.push_back(it.key());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered,
            (std::vector<std::string>{dir_.path() + "/b.md", dir_.path() + "/notes/a.md"}));
  EXPECT_FALSE(server_->WaitForLog("待处理: " + data_, 0ms)) << server_->Stderr();

  // A reference into the data directory, also through a link, is refused with a notice.
  fs::create_directory_symlink(data_, dir_.path() + "/store-link");
  std::string chunks = data_ + "/files";
  Answer a = Ask("c2", {{"user", "@" + chunks + " @./store-link/files.json look"}});
  EXPECT_EQ(a.notices,
            NoticeList({{chunks, "inside the data directory"},
                        {dir_.path() + "/store-link/files.json", "inside the data directory"}}));
}

TEST_F(ReferencesTest, StoreLockAndTemporaryFilesAreRefused) {
  std::string user_lock = dir_.Write("docs/yarn.lock", "# a user's lock file\n");
  std::string lock = dir_.Write("docs/a.md.lock", "quirevo-flock\n");
  std::string temp = dir_.Write("docs/a.md.tmp-123-4", "{}");
  Start();
  Answer a = Ask("c1", {{"user", "@" + lock + " @" + temp + " @" + user_lock + " look"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.notices, NoticeList({{lock, "a lock file of the index"},
                                   {temp, "a temporary file of the index"}}));
  EXPECT_TRUE(Registry()["files"].contains(user_lock));
}

// The multi-file retrieval prompt shows "(file 3, chunk_2)" as its example; a model that follows
// it still gets its chunks into the answer's context.
TEST_F(ReferencesTest, CitationsInThePromptsOwnFormAreUsed) {
  std::string a = dir_.Write("docs/a.md", "Apples are red.\n");
  std::string b = dir_.Write("docs/b.md", "Bananas are yellow.\n");
  testing::ScriptedReply cite;
  cite.respond = [](const ReceivedRequest& r) -> std::string {
    if (r.Message("system").find("以下是多个文档的索引大纲") == std::string::npos) return "";
    return "香蕉 (file 2, chunk_1)";
  };
  cite.when_contains = "以下是多个文档的索引大纲";
  upstream_.AddReply(cite);
  Start();
  Answer answer = Ask("c1", {{"user", "@" + a + " @" + b + " what colour are bananas?"}});
  ASSERT_EQ(answer.status, 200);
  Messages sent = FinalMessages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[1].second.find("<chunk_001>\nBananas are yellow."), std::string::npos)
      << sent[1].second;
  EXPECT_EQ(sent[1].second.find("Apples"), std::string::npos);
}

// The registry entry describes the text that was indexed: a file rewritten while the model
// summarises it is indexed again, and its records and entry both hold the new text.
TEST_F(ReferencesTest, FileChangedWhileIndexedIsIndexedAgain) {
  std::string file = dir_.Write("docs/live.md", "old text.\n");
  const std::string fresh = "new text, longer than the old one, written during indexing.\n";
  auto rewritten = std::make_shared<std::atomic<int>>(0);
  testing::ScriptedReply reply = testing::PipelineReplies();
  reply.respond = [base = reply.respond, rewritten, file, fresh](const ReceivedRequest& r) {
    if (testing::IsChunkSummaryRequest(r) && rewritten->fetch_add(1) == 0) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << fresh;
    }
    return base(r);
  };
  upstream_.SetDefault(reply);
  Start();
  Answer a = Ask("c1", {{"user", "@" + file + " what does it say?"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(rewritten->load(), 2) << "indexed twice";
  Json entry = Registry()["files"][file];
  EXPECT_EQ(entry["hash"], Md5Hex(fresh));
  EXPECT_EQ(entry["size"], fresh.size());
  Messages sent = FinalMessages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[1].second.find("<chunk_001>\n" + fresh), std::string::npos) << sent[1].second;
}

// A follow-up names no file, yet answers from the conversation's files as they are now: a
// changed file is indexed again first, a new file in the conversation's folder is indexed too,
// and a file that is gone is reported instead of quoted from its old records.
TEST_F(ReferencesTest, FollowUpsUseTheConversationsFilesAsTheyAreNow) {
  std::string named = dir_.Write("named.md", "The battery lasts 10 hours.\n");
  dir_.Write("docs/manual.md", "The manual has no word on power.\n");
  Start();
  ASSERT_EQ(Ask("c", {{"user", "@" + named + " @" + dir_.path() + "/docs/ how long?"}}).status,
            200);

  std::string changed = "The battery lasts 12 hours and more in the second edition.\n";
  dir_.Write("named.md", changed);
  std::string added = dir_.Write("docs/charger.md", "The battery charger is in the box.\n");
  upstream_.SetDefault(testing::PipelineReplies("battery lasts\nbattery charger"));
  upstream_.Reset();
  Answer follow = Ask("c", {{"user", "and the battery?"}});
  ASSERT_EQ(follow.status, 200) << follow.body;
  EXPECT_FALSE(follow.has_notices) << follow.notices.dump();
  Messages sent = FinalMessages();
  ASSERT_EQ(sent.size(), 4u) << server_->Stderr();
  EXPECT_NE(sent[1].second.find(changed), std::string::npos) << sent[1].second;
  EXPECT_EQ(sent[1].second.find("10 hours"), std::string::npos) << sent[1].second;
  EXPECT_NE(sent[1].second.find("The battery charger is in the box."), std::string::npos);
  EXPECT_EQ(Registry()["files"][named]["size"], changed.size());
  EXPECT_TRUE(Registry()["files"].contains(added));

  fs::remove(named);
  upstream_.Reset();
  Answer gone = Ask("c", {{"user", "and the battery, once more?"}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  ASSERT_EQ(gone.notices.size(), 1u) << gone.notices.dump();
  EXPECT_EQ(gone.notices[0]["path"], named);
  sent = FinalMessages();
  for (const auto& [role, content] : sent) EXPECT_EQ(content.find("12 hours"), std::string::npos);
}

// What is quoted is the text that was indexed: bytes that changed after the question's check
// are left out of the context, and a passage of a file since replaced by a link elsewhere is
// refused rather than read from the link's target.
TEST_F(ReferencesTest, OnlyTheTextThatWasIndexedIsQuoted) {
  std::string named = dir_.Write("named.md", "The battery lasts 10 hours.\n");
  std::string secret = dir_.Write("elsewhere/secret.txt", "words of another file entirely\n");
  Start();
  ASSERT_EQ(Ask("c", {{"user", "@" + named + " how long?"}}).status, 200);

  // The file changes while the model picks the question's keywords, after the question's check.
  testing::ScriptedReply racing = testing::PipelineReplies("battery lasts");
  racing.respond = [base = racing.respond, named](const ReceivedRequest& r) {
    if (r.Message("system").find("关键词提取助手") != std::string::npos) {
      std::ofstream(named, std::ios::binary | std::ios::trunc) << "The battery lasts 100 hours.\n";
    }
    return base(r);
  };
  upstream_.SetDefault(racing);
  upstream_.Reset();
  ASSERT_EQ(Ask("c", {{"user", "and how long again?"}}).status, 200);
  Messages sent = FinalMessages();
  ASSERT_FALSE(sent.empty());
  for (const auto& [role, content] : sent) {
    EXPECT_EQ(content.find("100 hours"), std::string::npos) << content;
    EXPECT_EQ(content.find("10 hours"), std::string::npos) << content;
  }
  EXPECT_TRUE(server_->WaitForLog("changed since it was indexed", 1s)) << server_->Stderr();

  upstream_.SetDefault(testing::PipelineReplies());
  ASSERT_EQ(Ask("c", {{"user", "@" + named + " once more"}}).status, 200);
  httplib::Client api("127.0.0.1", server_->port());
  std::string query =
      "/api/passage?path=" + httplib::detail::encode_query_param(named) + "&start=0&end=22";
  auto passage = api.Get(query);
  ASSERT_TRUE(passage);
  EXPECT_EQ(passage->status, 200) << passage->body;
  EXPECT_EQ(Json::parse(passage->body)["text"], "The battery lasts 100 ");

  fs::remove(named);
  fs::create_symlink(secret, named);
  passage = api.Get(query);
  ASSERT_TRUE(passage);
  EXPECT_EQ(passage->status, 409) << passage->body;
  EXPECT_EQ(passage->body.find("another file"), std::string::npos) << passage->body;
}

}  // namespace
}  // namespace quirevo
