// Questions about files, folders, earlier files and the whole library, answered by the real
// binary with the fake upstream standing in for the model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "store/global_index.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ReceivedRequest;
using testing::ServerProcess;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::kSystemPrompt;

using Answer = testing::ChatAnswer;

// Sends chat questions to the running server and checks three things: what the model was asked,
// what the client got back, and what was stored on disk or shown by the page's endpoints. Ask
// posts a question; the fake upstream records the requests this causes, and Final picks out the
// one that produced the answer. Tests call upstream_.Reset() between questions so that counts and
// final messages belong to the latest one. Scripted replies with delays or errors hold the
// pipeline in a chosen state, and several tests write to the data folder directly to create states
// that are hard to reach otherwise.
class PipelineTest : public testing::ServerTest {
 protected:
  Answer Ask(const std::string& conversation, const testing::ChatTurns& messages,
             bool stream = false) {
    return testing::PostChat(server_->port(), conversation, messages, stream);
  }

  // The request that produced the answer: the last one that is not one of the pipeline's own
  // prompts (a keyword call may still arrive after it).
  ReceivedRequest Final() {
    // Searches from the newest request backwards and skips the pipeline's own prompts. If no
    // answer was asked for yet, the result is an empty request whose json is null, which a
    // streaming test below relies on.
    auto requests = upstream_.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (!testing::IsInternalRequest(*it)) return *it;
    }
    return {};
  }

  // Reduces the final request to pairs of role and content, so that a whole conversation can be
  // compared in one step. It yields an empty list when there was no final request.
  std::vector<std::pair<std::string, std::string>> FinalMessages() {
    std::vector<std::pair<std::string, std::string>> out;
    ReceivedRequest last = Final();
    for (const auto& m : last.json["messages"]) out.emplace_back(m["role"], m["content"]);
    return out;
  }

  // Reads the conversation's stored record from disk and not through the API, so it shows what
  // would survive a restart.
  Json ChatFilesOf(const std::string& conversation) {
    return Json::parse(
        testing::ReadFileText(data_ + "/chats/" + conversation + "/chat-files.json"));
  }
  Json Registry() { return Json::parse(testing::ReadFileText(data_ + "/files.json")); }

  // Counts the recorded requests whose system message contains the given text. The kinds of
  // pipeline prompt are told apart by such a phrase.
  int CountRequests(const std::string& system_part) {
    int n = 0;
    for (const auto& r : upstream_.Requests()) {
      if (r.Message("system").find(system_part) != std::string::npos) ++n;
    }
    return n;
  }
};

// Indexing and retrieval ask INDEX_MODEL (else MODEL) whatever model the question names, so a
// change of the answering model never makes the stored summaries stale; the answer asks the
// request's model.
TEST_F(PipelineTest, IndexingAsksTheIndexModelAndTheAnswerTheRequestsModel) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string index_model;
  };
  // The second case leaves INDEX_MODEL unset, so the indexing calls have to fall back to MODEL.
  const Case cases[] = {
      {{{"MODEL", "answer-model"}, {"INDEX_MODEL", "index-model"}}, "index-model"},
      {{{"MODEL", "answer-model"}}, "answer-model"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_model);
    server_.reset();  // its copy of the binary is replaced by the next start
    Start(c.env);
    upstream_.Reset();
    // A new file name per case, so that the file is indexed again and not found in the library
    // from the case before.
    std::string file = dir_.Write("notes" + std::to_string(n++) + ".md", "# Notes\nthe plan\n");
    Answer a = Ask("", {{"user", "@" + file + " what is the plan?"}});
    ASSERT_EQ(a.status, 200) << a.body;
    int internal = 0;
    for (const ReceivedRequest& r : upstream_.Requests()) {
      if (!testing::IsInternalRequest(r)) continue;
      ++internal;
      EXPECT_EQ(r.model(), c.index_model) << r.AllContent();
    }
    EXPECT_GE(internal, 2) << "a summary and the chunk selection at least";
    EXPECT_EQ(Final().model(), "m");  // what PostChat asks for
  }
}

TEST_F(PipelineTest, GreetingPassesThroughUnchanged) {
  Start();
  Answer a = Ask("", {{"system", "be brief"}, {"user", "你好"}});
  ASSERT_EQ(a.status, 200);
  // Exactly one request means that the pipeline asked the model nothing of its own for a question
  // without files.
  EXPECT_EQ(upstream_.RequestCount(), 1u);
  EXPECT_EQ(FinalMessages(), (std::vector<std::pair<std::string, std::string>>{
                                 {"system", "be brief"}, {"user", "你好"}}));
  EXPECT_EQ(a.sources, "");
  EXPECT_TRUE(server_->WaitForLog("[Step 2] 无文件引用且对话无关联文件，透传请求", 1s));
}

TEST_F(PipelineTest, FirstQuestionWithFileThenFollowUps) {
  std::string file =
      dir_.Write("docs/warranty.md", "Quirevo test document.\nThe warranty lasts 24 months.\n");
  Start();
  Answer first = Ask("conv1", {{"user", "@" + file + " how long is the warranty?"}});
  ASSERT_EQ(first.status, 200);
  auto msgs = FinalMessages();
  // The four messages are the system prompt, the document text as a user turn, a fixed assistant
  // acknowledgement and the question itself.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], std::make_pair(std::string("system"), std::string(kSystemPrompt)));
  EXPECT_EQ(msgs[1].first, "user");
  // The blank line before the closing chunk tag is the newline that ends the file followed by one
  // the prompt adds.
  EXPECT_EQ(msgs[1].second,
            "以下是相关文档内容：\n\n<document_content>\n<context>\nfile: " + file +
                "\n<chunk_001>\nQuirevo test document.\nThe warranty lasts 24 months.\n\n"
                "</chunk_001>\n</context>\n</document_content>");
  EXPECT_EQ(msgs[2], std::make_pair(std::string("assistant"),
                                    std::string("好的，我已经阅读了文档内容，请提出你的问题。")));
  // The reference is replaced by the bare file name, so the full path appears in the context and
  // not in the question.
  EXPECT_EQ(msgs[3], std::make_pair(std::string("user"),
                                    std::string("warranty.md how long is the warranty?")));
  EXPECT_FALSE(first.sources.empty());

  Json registry = Registry();
  ASSERT_TRUE(registry["files"].contains(file));
  EXPECT_EQ(registry["files"][file]["chunk_count"], 1);
  EXPECT_EQ(registry["files"][file]["summary"], "file summary");
  EXPECT_EQ(ChatFilesOf("conv1")["files"], Json::array({file}));

  // A follow-up without a reference: no model retrieval, only keyword hits make the context.
  upstream_.SetDefault(testing::PipelineReplies("warranty months"));
  // Drops the recorded requests but not the scripted replies: the default set just before is still
  // needed for the next question.
  upstream_.Reset();
  Answer plain = Ask("conv1", {{"user", "what does the warranty cover?"}});
  ASSERT_EQ(plain.status, 200);
  // The outline prompt is the one with which the model chooses passages. It must not be sent here,
  // while the keyword prompt is sent once.
  EXPECT_EQ(CountRequests("索引大纲"), 0);
  EXPECT_EQ(CountRequests("关键词提取助手"), 1);
  EXPECT_EQ(FinalMessages().size(), 4u);
  EXPECT_NE(FinalMessages()[1].second.find("The warranty lasts 24 months."), std::string::npos);

  // Without keyword hits the follow-up passes through.
  upstream_.SetDefault(testing::PipelineReplies("NONE"));
  upstream_.Reset();
  Ask("conv1", {{"user", "thanks!"}});
  EXPECT_EQ(FinalMessages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "thanks!"}}));

  // A front end's title request passes through without context, references named by their files.
  upstream_.Reset();
  // The question names a file that is already indexed, so it is the wording of the title request,
  // not a lack of files, that keeps the context out.
  std::string title =
      "Please generate a four to five word title summarizing our conversation without any lead-in";
  Ask("conv1", {{"user", "@" + file + " " + title}});
  EXPECT_EQ(FinalMessages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "warranty.md " + title}}));
  EXPECT_TRUE(server_->WaitForLog("[Step 10] 检测到总结/标题意图, 跳过LLM检索，透传请求", 1s));
}

// Per-chunk detail lines are written only at the debug level; the steps are written at both.
TEST_F(PipelineTest, DetailLinesOnlyAtTheDebugLevel) {
  std::string file = dir_.Write("docs/terms.md", "The \"late fee\" is 5% per month.\n");
  // The empty level stands for a server started without LOG_LEVEL.
  for (const char* level : {"", "debug"}) {
    SCOPED_TRACE(level);
    server_.reset();  // the binary is copied again for each server
    Start(*level ? std::map<std::string, std::string>{{"LOG_LEVEL", level}}
                 : std::map<std::string, std::string>{});
    ASSERT_EQ(Ask("", {{"user", "@" + file + " what is the \"late fee\"?"}}).status, 200);
    // Waiting for the search result line first means that Stderr is read after the keyword search
    // has reported.
    EXPECT_TRUE(server_->WaitForLog("[Keyword] 检索结果: 1 个 chunks", 2s)) << server_->Stderr();
    // Compares two truth values: the detail line must be present at the debug level and absent
    // without it.
    EXPECT_EQ(server_->Stderr().find("[Keyword][Debug] 匹配 chunk=") != std::string::npos,
              *level != '\0');
  }
}

TEST_F(PipelineTest, FolderScopeAndWholeLibrary) {
  // The folder docs2 begins with the same characters as docs, so a plain prefix comparison of
  // paths would wrongly include b.md.
  std::string a = dir_.Write("lib/docs/a.md", "alpha document text\n");
  std::string b = dir_.Write("lib/docs2/b.md", "beta document text\n");
  std::string c = dir_.Write("lib/docs/sub/c.txt", "gamma document text\n");
  Start();
  // Indexes b.md through another conversation first, so that it is in the library and could leak
  // into the scoped question.
  ASSERT_EQ(Ask("other", {{"user", "@" + b + " index this"}}).status, 200);
  upstream_.Reset();
  ASSERT_EQ(Ask("scoped", {{"user", "@" + dir_.path() + "/lib/docs/ what is here?"}}).status, 200);
  std::string context = FinalMessages().at(1).second;
  EXPECT_NE(context.find("file: " + a), std::string::npos);
  EXPECT_NE(context.find("file: " + c), std::string::npos);
  EXPECT_EQ(context.find(b), std::string::npos)
      << "a sibling folder with the same prefix leaked in";
  Json chat = ChatFilesOf("scoped");
  // The question names the folder with a trailing slash; it is stored without one.
  EXPECT_EQ(chat["folders"], Json::array({dir_.path() + "/lib/docs"}));
  EXPECT_EQ(chat["files"], Json::array({a, c}));

  upstream_.Reset();
  // The library includes b.md, which came in through a different conversation, so three files are
  // expected and not two.
  ASSERT_EQ(Ask("everything", {{"user", "@all which documents exist?"}}).status, 200);
  std::string all = FinalMessages().at(1).second;
  for (const auto& f : {a, b, c}) EXPECT_NE(all.find("file: " + f), std::string::npos) << f;
  EXPECT_EQ(ChatFilesOf("everything")["files"].size(), 3u);
  EXPECT_EQ(CountRequests("files_summary"), 1);
}

TEST_F(PipelineTest, ChangedFileIsUpdatedIncrementallyAndDeletedFileIsHarmless) {
  std::string text;
  // Thirty lines make 10 × 30 + 20 × 31 = 920 bytes, well above the SMALL_FILE_SIZE of 100 set
  // below, so the file is segmented instead of being kept as one small piece.
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + " of the long notes file\n";
  std::string file = dir_.Write("notes/log.txt", text);
  Start({{"SMALL_FILE_SIZE", "100"}});
  ASSERT_EQ(Ask("c", {{"user", "@" + file + " summarise the log"}}).status, 200);
  // Reads the chunk records with the program's own store code, directly from the server's data
  // folder.
  auto before = ReadChunksJSON(NewDataPaths(data_), file);
  ASSERT_TRUE(before && !(*before)->Chunks.empty());

  dir_.Write("notes/log.txt", text + "an appended line at the end\n");
  ASSERT_EQ(Ask("c", {{"user", "@" + file + " what was appended?"}}).status, 200);
  EXPECT_TRUE(server_->WaitForLog("[Step 5] 文件已变更，增量更新: " + file, 1s));
  auto after = ReadChunksJSON(NewDataPaths(data_), file);
  ASSERT_TRUE(after);
  // Appending a line must add one chunk and leave the earlier ones as they were. Segmenting the
  // whole file again could move their boundaries.
  ASSERT_EQ((*after)->Chunks.size(), (*before)->Chunks.size() + 1);
  for (size_t i = 0; i < (*before)->Chunks.size(); ++i)
    EXPECT_EQ((*after)->Chunks[i], (*before)->Chunks[i]);
  // The new chunk starts where the old text ended, at byte 920.
  EXPECT_EQ((*after)->Chunks.back().StartByte, static_cast<int64_t>(text.size()));

  // The conversation still lists the file and the library still has its records, but the file
  // itself is gone. Both the question that names it and the one after it must still be answered.
  fs::remove(file);
  Answer gone = Ask("c", {{"user", "@" + file + " is it still there?"}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(server_->WaitForLog("[Step 5] 无法使用的引用 1 个, 首个: " + file, 1s));
  EXPECT_EQ(Ask("c", {{"user", "any news?"}}).status, 200);
}

// States a kill between writing a file's records and its registry entry can leave: the entry
// and the records disagree. The next question about the file indexes it again instead of
// answering from records of another text.
TEST_F(PipelineTest, RecordsThatDoNotBelongToTheRegistryEntryAreIndexedAgain) {
  // The two texts differ in length, 31 and 43 bytes, so the end of the stored chunk tells which
  // one the records describe.
  const std::string v1 = "the first version of the notes\n";
  const std::string v2 = "a second, longer version of the notes file\n";
  std::string file = dir_.Write("notes/n.txt", v1);
  Start();
  ASSERT_EQ(Ask("c", {{"user", "@" + file + " read"}}).status, 200);
  // Keeps the registry as it was for v1, to be put back later over the one written for v2.
  const std::string registry_v1 = testing::ReadFileText(data_ + "/files.json");
  struct stat st {};
  // Remembers the modification time with its nanoseconds, which is needed to restore the file
  // exactly.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  {
    SCOPED_TRACE("records of a later text, file put back to the registered state");
    dir_.Write("notes/n.txt", v2);
    // Indexes v2, which replaces both the records and the registry entry. The next step puts back
    // the old entry alone, so the two disagree.
    ASSERT_EQ(Ask("c", {{"user", "@" + file + " read"}}).status, 200);
    // The crash: the records of v2 are on disk, the entry of v1 is not yet replaced.
    std::ofstream(data_ + "/files.json", std::ios::trunc) << registry_v1;
    dir_.Write("notes/n.txt", v1);
    // Writing v1 again gave the file a new time. Setting the old one back makes the file match its
    // registry entry, so an ordinary check for changes sees nothing, and only comparing the entry
    // with the records reveals the mismatch.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(Ask("c", {{"user", "@" + file + " read"}}).status, 200);
    EXPECT_TRUE(server_->WaitForLog("[Step 5] 索引记录与注册表不符，重新索引: " + file, 1s));
    auto records = ReadChunksJSON(NewDataPaths(data_), file);
    ASSERT_TRUE(records && (*records)->Chunks.size() == 1);
    // The chunk must end at byte 31, the length of v1; 43 would mean that the records of v2 were
    // kept.
    EXPECT_EQ((*records)->Chunks[0].EndByte, static_cast<int64_t>(v1.size()));
    EXPECT_EQ(Registry()["files"][file]["chunk_count"], 1);
  }
  {
    SCOPED_TRACE("chunk count of the entry differs from the records");
    std::string registry = testing::ReadFileText(data_ + "/files.json");
    Json changed = Json::parse(registry);
    // The small file has one chunk, so a count of 7 cannot agree with its records, although the
    // file on disk is unchanged.
    changed["files"][file]["chunk_count"] = 7;
    std::ofstream(data_ + "/files.json", std::ios::trunc) << changed.dump(2);
    // Taken before the question, so that the requests of the earlier steps do not count.
    size_t calls = upstream_.RequestCount();
    ASSERT_EQ(Ask("c", {{"user", "@" + file + " read"}}).status, 200);
    EXPECT_GT(upstream_.RequestCount(), calls + 1) << "the file was not indexed again";
    EXPECT_EQ(Registry()["files"][file]["chunk_count"], 1);
  }
}

TEST_F(PipelineTest, ConcurrentRequestsLoseNothing) {
  Start();
  constexpr int kRequests = 16;
  std::vector<std::string> files;
  for (int i = 0; i < kRequests; ++i) {
    files.push_back(dir_.Write("many/f" + std::to_string(i) + ".md",
                               "file number " + std::to_string(i) + "\n"));
  }
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // Captures i by value because the loop changes it while the tasks run; the shared vectors are
    // only read by them.
    answers.push_back(std::async(std::launch::async, [&, i] {
      // Every second request is streamed, so both kinds of answer run at the same time.
      return Ask("conv" + std::to_string(i),
                 {{"user", "@" + files[static_cast<size_t>(i)] + " read"}}, i % 2 == 0);
    }));
  }
  // Collecting the answers first ensures that no request is still writing when the stored files
  // are read.
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  Json registry = Registry();
  // The requests update one shared registry. An update that overwrote another's entry would leave
  // fewer than 16 files.
  EXPECT_EQ(registry["files"].size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(ChatFilesOf("conv" + std::to_string(i))["files"],
              Json::array({files[static_cast<size_t>(i)]}));
  }
}

// Threads of a running process, from /proc (0 when it cannot be read).
int ThreadsOf(pid_t pid) {
  std::string status = testing::ReadFileText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  // Skips the 8 characters of "Threads:"; atoi then skips the white space before the number, so a
  // line with the value 12 gives 12.
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

// Many requests indexing folders of large files at once share one pool of workers and one cap
// on upstream calls: neither grows with requests × files × segments.
TEST_F(PipelineTest, ManyRequestsIndexOnOneBoundedPoolWithinTheUpstreamCap) {
  constexpr int kRequests = 6, kFiles = 5, kThreads = 4, kCalls = 3;
  testing::ScriptedReply slow = testing::PipelineReplies();
  // The small delay makes the model calls overlap; with instant replies the cap on simultaneous
  // calls would hardly be tested.
  slow.delay_ms = 15;
  upstream_.SetDefault(slow);
  Start({{"WORKER_THREADS", std::to_string(kThreads)},
         {"MAX_UPSTREAM_CALLS", std::to_string(kCalls)},
         {"SMALL_FILE_SIZE", "100"}});
  // Measured after the start and before the load, as the base for the limit below: idle threads +
  // 2 × 6 + 4 + 2, or 18 more than when idle.
  const int idle_threads = ThreadsOf(server_->pid());
  ASSERT_GT(idle_threads, 0);
  std::string text;
  // Forty lines make 710 bytes, above SMALL_FILE_SIZE, so each of the 30 files needs segmentation
  // calls.
  for (int line = 0; line < 40; ++line) text += "line " + std::to_string(line) + " of a file\n";
  for (int r = 0; r < kRequests; ++r) {
    for (int f = 0; f < kFiles; ++f) {
      dir_.Write("lib" + std::to_string(r) + "/f" + std::to_string(f) + ".md", text);
    }
  }
  std::atomic<bool> done{false};
  std::atomic<int> most_threads{0};
  // Samples the thread count about every 2 ms while the requests run. It is the sole writer of
  // most_threads, so reading and then storing the maximum loses nothing. A shorter peak can fall
  // between two samples.
  std::thread sampler([&] {
    while (!done) {
      most_threads = std::max(most_threads.load(), ThreadsOf(server_->pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<Answer>> answers;
  for (int r = 0; r < kRequests; ++r) {
    answers.push_back(std::async(std::launch::async, [&, r] {
      return Ask("load" + std::to_string(r),
                 {{"user", "@" + dir_.path() + "/lib" + std::to_string(r) + "/ read"}});
    }));
  }
  // Nothing between the sampler's start and its join may leave the test early, as destroying a
  // running std::thread ends the process. EXPECT carries on after a failure where ASSERT would
  // return.
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  done = true;
  sampler.join();
  EXPECT_EQ(Registry()["files"].size(), static_cast<size_t>(kRequests * kFiles));
  EXPECT_LE(upstream_.MaxInFlight(), kCalls);
  // A connection thread and a keyword search beside retrieval per request, the pool, and a
  // little slack for short-lived helpers.
  EXPECT_LE(most_threads.load(), idle_threads + 2 * kRequests + kThreads + 2);
  // At least 30 segmentation calls, one per file on average, show that the load really reached the
  // model and that the limits above were put under strain.
  EXPECT_GT(CountRequests("文本分片助手"), kRequests * kFiles - 1);
}

// The model's choice of passages fails: the keyword hits still make the context, and a notice
// tells the client and the model that only they were used.
TEST_F(PipelineTest, FailedRetrievalKeepsTheKeywordHitsWithANotice) {
  std::string file = dir_.Write("k.md", "keyword task text\n");
  // Matches the prompt that offers the outline, so just the choice of passages fails and the other
  // calls go on.
  testing::ScriptedReply refuse;
  refuse.when_contains = "以下是文档的索引大纲";
  refuse.status = 500;
  upstream_.AddReply(refuse);
  testing::ScriptedReply slow_keywords;
  slow_keywords.when_contains = "关键词提取助手";
  // Makes the keywords arrive well after the refusal, so the pipeline must still wait for them
  // once retrieval has failed.
  slow_keywords.delay_ms = 800;
  slow_keywords.content = "keyword task";
  upstream_.AddReply(slow_keywords);
  Start();
  Answer a = Ask("k", {{"user", "@" + file + " question"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(server_->WaitForLog("[Step 10] 路径检索失败: retrieve: API error 500", 1s));
  auto messages = FinalMessages();
  // The notice takes the place after the system prompt and moves the document text from index 1 to
  // index 2.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_NE(messages[1].second.find("model could not choose passages"), std::string::npos)
      << messages[1].second;
  EXPECT_NE(messages[2].second.find("keyword task text"), std::string::npos);
  EXPECT_TRUE(a.has_notices);
  httplib::Client cli("127.0.0.1", server_->port());
  Json notices = Json::parse(cli.Get("/api/progress/k")->body)["notices"];
  ASSERT_EQ(notices.size(), 1u) << notices;
  EXPECT_NE(notices[0]["reason"].get<std::string>().find("only passages found by keywords"),
            std::string::npos)
      << notices;
  // Another question in a new conversation shows that the failure did not affect the server as a
  // whole.
  EXPECT_EQ(Ask("k2", {{"user", "still serving?"}}).status, 200);
}

// A folder whose outline is larger than the prompt budget is offered in batches that each fit,
// then the chosen chunks in one last prompt.
TEST_F(PipelineTest, FolderSelectionIsSplitWithinThePromptBudget) {
  constexpr size_t kBudget = 600;
  // Twelve small files, so the size of the outline comes from their number and not from their
  // text.
  for (int f = 0; f < 12; ++f) {
    dir_.Write("many/f" + std::to_string(f) + ".md", "note " + std::to_string(f) + "\n");
  }
  Start({{"LIBRARY_PROMPT_BUDGET", std::to_string(kBudget)}});
  Answer a = Ask("split", {{"user", "@" + dir_.path() + "/many/ what is noted?"}});
  ASSERT_EQ(a.status, 200);
  // Splitting the outline must not cost anything the user would have to be told about, so no
  // notice is expected.
  EXPECT_FALSE(a.has_notices) << a.notices;
  int selections = 0;
  for (const auto& r : upstream_.Requests()) {
    std::string system = r.Message("system");
    // Requests without an outline, such as summaries and the final answer, are skipped here.
    size_t open = system.find("<outline>");
    if (open == std::string::npos) continue;
    ++selections;
    // Measured from the start of the opening tag to the start of the closing one, so the opening
    // tag counts towards the budget as well.
    size_t outline_bytes = system.find("</outline>") - open;
    EXPECT_LE(outline_bytes, kBudget) << system;
  }
  EXPECT_GE(selections, 3);  // at least two batches, then the final choice
  auto messages = FinalMessages();
  // The usual four messages: however many selection prompts were sent, the answer is asked once
  // with one context.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_NE(messages[1].second.find("note "), std::string::npos) << messages[1].second;
}

TEST_F(PipelineTest, PageEndpointsShowFilesPassagesAndProgress) {
  std::string file = dir_.Write("p.md", "first line\nsecond line\n");
  testing::ScriptedReply slow = testing::PipelineReplies();
  // Matches the prompt for a summary, whose late reply keeps the file in the indexing step long
  // enough to be observed.
  slow.when_contains = "请用50-150字概括";
  slow.delay_ms = 1500;
  slow.respond = testing::PipelineReplies().respond;
  upstream_.AddReply(slow);
  Start();
  httplib::Client cli("127.0.0.1", server_->port());
  // Runs the question in the background, because the progress has to be read while it is still
  // unanswered.
  auto pending = std::async(std::launch::async, [&] {
    return Ask("pc", {{"user", "@" + file + " read"}});
  });
  Json seen;
  // Polls for about 2 seconds at most. If the state is not seen, the checks below fail on the last
  // record read.
  for (int i = 0; i < 100; ++i) {
    auto res = cli.Get("/api/progress/pc");
    ASSERT_TRUE(res);
    seen = Json::parse(res->body);
    if (seen["step"] == "indexing" && seen["files_total"] == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen["step"], "indexing");
  EXPECT_EQ(seen["current_file"], file);
  // Waits for the answer, so the next progress request is made after the work has ended.
  EXPECT_EQ(pending.get().status, 200);
  // The finished request's record stays for the page to show how each file fared.
  Json done = Json::parse(cli.Get("/api/progress/pc")->body);
  EXPECT_EQ(done["step"], "done");
  EXPECT_EQ(done["files_done"], 1);
  EXPECT_EQ(done["files"], Json::parse(R"([{"path":)" + JSONString(file) + R"(,"state":"done"}])"));
  // A conversation without a record is reported as idle, not as an error.
  EXPECT_EQ(Json::parse(cli.Get("/api/progress/other")->body)["step"], "idle");

  Json conversation = Json::parse(cli.Get("/api/conversations/pc")->body);
  EXPECT_EQ(conversation["files"], Json::array({file}));
  EXPECT_EQ(conversation["folders"], Json::array());
  Json files = Json::parse(cli.Get("/api/files")->body)["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], file);
  EXPECT_EQ(files[0]["chunk_count"], 1);
  // The range is in bytes and leaves out its end: "first line\n" takes bytes 0 to 10, so 11 to 17
  // is "second".
  auto passage = cli.Get("/api/passage?path=" + httplib::detail::encode_query_param(file) +
                         "&start=11&end=17");
  ASSERT_TRUE(passage);
  EXPECT_EQ(Json::parse(passage->body)["text"], "second");
  // The file exists and could be read, but it is not in the library, so the passage route must
  // answer 404 and not its text.
  std::string other = dir_.Write("not-indexed.txt", "secret");
  EXPECT_EQ(
      cli.Get("/api/passage?path=" + httplib::detail::encode_query_param(other) + "&start=0&end=6")
          ->status,
      404);
  EXPECT_EQ(cli.Get("/api/passage?path=x&start=5&end=1")->status, 400);
  // %5C decodes to a backslash, which a conversation id may not contain; the id is refused before
  // any lookup of a conversation.
  EXPECT_EQ(cli.Get("/api/conversations/a%5Cb")->status, 400);
  EXPECT_EQ(cli.Get("/api/nothing")->status, 404);
}

// Reads /api/progress/{id} until the predicate holds (or 5 s pass) and returns what was seen.
Json WaitForProgress(httplib::Client& cli, const std::string& id,
                     const std::function<bool(const Json&)>& until) {
  // Holds the latest record received. A failed request keeps the previous one, and after the time
  // limit the last record is returned anyway, so the caller's own checks report what was wrong.
  Json seen;
  for (int i = 0; i < 250; ++i) {
    auto res = cli.Get("/api/progress/" + id);
    if (res) seen = Json::parse(res->body);
    if (until(seen)) break;
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

TEST_F(PipelineTest, ProgressShowsEachFilesStateAndKeepsFailures) {
  std::string good = dir_.Write("docs/good.md", "a readable file\n");
  std::string slow = dir_.Write("docs/slow.md", "this one is summarised slowly\n");
  std::string pipe = dir_.path() + "/docs/pipe.md";
  // A named pipe has an indexable name but is not a regular file. Opening it to read would block
  // until a writer appears, so it must be rejected from its file type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  testing::ScriptedReply slow_summary = testing::PipelineReplies();
  slow_summary.when_contains = "this one is summarised slowly";
  slow_summary.delay_ms = 3000;  // long enough to be seen mid-way on a loaded machine
  slow_summary.respond = testing::PipelineReplies().respond;
  upstream_.AddReply(slow_summary);
  Start();
  httplib::Client cli("127.0.0.1", server_->port());
  auto pending = std::async(std::launch::async, [&] {
    return Ask("states", {{"user", "@" + dir_.path() + "/docs/ what is here?"}});
  });
  // Gives an empty string for a path that is not listed yet, which differs from each state the
  // test compares with.
  auto state_of = [](const Json& p, const std::string& path) -> std::string {
    for (const auto& f : p.value("files", Json::array())) {
      if (f["path"] == path) return f["state"];
    }
    return "";
  };
  // Waits until the pipe has failed, good.md has left the queue and slow.md is past conversion. An
  // unlisted file also counts as not queued, but the checks after the wait require slow.md to be
  // segmenting.
  Json during = WaitForProgress(cli, "states", [&](const Json& p) {
    const std::string slow_state = state_of(p, slow);
    return state_of(p, pipe) == "failed" && state_of(p, good) != "queued" &&
           slow_state != "queued" && slow_state != "converting";
  });
  EXPECT_EQ(during["step"], "indexing");
  EXPECT_EQ(during["files_total"], 3);
  EXPECT_EQ(state_of(during, slow), "segmenting") << during.dump();
  EXPECT_EQ(pending.get().status, 200);

  Json done = Json::parse(cli.Get("/api/progress/states")->body);
  EXPECT_EQ(done["step"], "done");
  // Failures are counted apart from finished files: 2 done and 1 failed make up the total of 3.
  EXPECT_EQ(done["files_done"], 2);
  EXPECT_EQ(done["files_failed"], 1);
  ASSERT_EQ(done["files"].size(), 3u);
  for (const auto& f : done["files"]) {
    SCOPED_TRACE(f.dump());
    if (f["path"] == pipe) {
      EXPECT_EQ(f["state"], "failed");
      EXPECT_EQ(f["reason"], "stat file " + pipe + ": not a regular file");
    } else {
      EXPECT_EQ(f["state"], "done");
      // The reason is left out for files that succeeded, not sent as an empty text.
      EXPECT_FALSE(f.contains("reason"));
    }
  }
  // The next request of the conversation starts a fresh record.
  EXPECT_EQ(Ask("states", {{"user", "again?"}}).status, 200);
  // The second question names nothing to index, so its fresh record has an empty list, without the
  // earlier failure.
  EXPECT_EQ(Json::parse(cli.Get("/api/progress/states")->body)["files"], Json::array());
}

// A streamed answer whose files must be indexed first begins at once: its head, then a comment
// per step of the indexing, then the sources the head could not carry, then the answer. A
// question that indexes nothing keeps them in its head.
TEST_F(PipelineTest, AStreamedAnswerBeginsWhileItsFilesAreIndexed) {
  dir_.Write("docs/a.md", "the first file\n");
  dir_.Write("docs/b.md", "the second file\n");
  dir_.Write("docs/slow.md", "this one is summarised slowly\n");
  testing::ScriptedReply slow_summary = testing::PipelineReplies();
  slow_summary.when_contains = "this one is summarised slowly";
  // Holds the indexing for 3 seconds. A head that waited for it would arrive after the answer had
  // been asked for, which the handler below detects.
  slow_summary.delay_ms = 3000;
  slow_summary.respond = testing::PipelineReplies().respond;
  upstream_.AddReply(slow_summary);
  Start();

  httplib::Client cli("127.0.0.1", server_->port());
  cli.set_read_timeout(60, 0);
  Json body = {{"model", "m"},
               {"stream", true},
               {"messages", {{{"role", "user"}, {"content", "@" + dir_.path() + "/docs/ what?"}}}}};
  std::string received;
  // Both starting values would fail the checks below, so the test cannot pass if the handler is
  // not called.
  std::string received_at_head = "none";
  bool answer_asked_at_head = true;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = {{"X-Conversation-Id", "early"}};
  req.body = body.dump();
  req.set_header("Content-Type", "application/json");
  // The client calls this when the head has arrived and before it passes on the body. It can
  // therefore record what had happened by that moment.
  req.response_handler = [&](const httplib::Response& res) {
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.has_header("X-Quirevo-Sources"));
    received_at_head = received;
    // Final gives a request with null json as long as the upstream has seen nothing but the
    // pipeline's own prompts.
    answer_asked_at_head = !Final().json.is_null();
    return true;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    received.append(data, size);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  // By the time send returns, the whole stream has been collected in received.
  ASSERT_TRUE(cli.send(req, res, error)) << httplib::to_string(error);
  EXPECT_EQ(received_at_head, "");
  EXPECT_FALSE(answer_asked_at_head) << "the head waited for the indexing";

  // The comments come first, counting up, then the sources, then the answer's events.
  ASSERT_TRUE(received.starts_with(": indexing ")) << received;
  // Events begin with "data: " and comments with a colon, so the first event separates the
  // progress part from the answer.
  size_t first_event = received.find("data: ");
  ASSERT_NE(first_event, std::string::npos) << received;
  std::string comments = received.substr(0, first_event);
  int last_count = -1;
  // Visits each progress comment. The step by one moves past the match just handled, so that find
  // goes on to the next.
  for (size_t at = 0; (at = comments.find(": indexing ", at)) != std::string::npos; ++at) {
    // The 11 is the length of ": indexing ", so atoi reads the number of finished files that
    // follows it.
    int done = std::atoi(comments.c_str() + at + 11);
    // Equal counts in a row are allowed, but the number must not go back.
    EXPECT_GE(done, last_count) << comments;
    // The 7 characters are " of 3" and two newlines; the blank line ends the comment, so that the
    // client receives it as a block of its own.
    EXPECT_EQ(comments.compare(comments.find(" of ", at), 7, " of 3\n\n"), 0) << comments;
    last_count = done;
  }
  EXPECT_LT(comments.find(": indexing 0 of 3\n\n"), comments.find(": X-Quirevo-Sources: "));
  // The sources that had no place in the head arrive as a comment and are encoded in the same way
  // as the notices header.
  Json sources =
      testing::DecodeNoticesHeader(testing::StreamComment(comments, "X-Quirevo-Sources"));
  ASSERT_TRUE(sources.is_array()) << comments;
  EXPECT_FALSE(sources.empty());
  EXPECT_TRUE(received.ends_with("data: [DONE]\n\n")) << received;
  EXPECT_NE(received.find("\"content\":\"answer\""), std::string::npos) << received;

  // Nothing left to index: the sources are in the head, and no comment comes.
  Answer again = Ask("early", {{"user", "@" + dir_.path() + "/docs/ what?"}}, /*stream=*/true);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.sources.empty());
  EXPECT_TRUE(again.body.starts_with("data: ")) << again.body;
}

TEST_F(PipelineTest, CompletesPathsFromOneFolder) {
  // The 8 bytes written here are the size expected in the listing below.
  dir_.Write("tree/alpha.md", "12345678");
  dir_.Write("tree/Albums/x.md", "x");
  dir_.Write("tree/.hidden.md", "x");
  dir_.Write("tree/beta.md", "x");
  Start();
  httplib::Client cli("127.0.0.1", server_->port());
  // Returns the status and the parsed body together, and status 0 if the request itself failed.
  auto complete = [&](const std::string& query) {
    auto res = cli.Get("/api/complete?" + query);
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, Json::parse(res->body)) : std::make_pair(0, Json());
  };
  std::string tree = httplib::detail::encode_query_param(dir_.path() + "/tree/");
  auto [status, listed] = complete("prefix=" + tree + "al");
  EXPECT_EQ(status, 200);
  // The prefix "al" finds both Albums and alpha.md, so case is ignored. A folder is listed with
  // size 0. Comparing the whole object also fixes the order of the entries.
  EXPECT_EQ(listed,
            Json::parse(R"({"folder":)" + JSONString(dir_.path() + "/tree") +
                        R"(,"entries":[{"name":"Albums","kind":"folder","size":0},)"
                        R"({"name":"alpha.md","kind":"file","size":8}],"truncated":false})"));
  auto [all_status, all] = complete("prefix=" + tree);
  // An empty name after the folder lists its contents without the hidden file, which gives 3
  // entries; asking for hidden ones as well gives 4.
  EXPECT_EQ(all["entries"].size(), 3u) << all.dump();
  auto [hidden_status, hidden] = complete("prefix=" + tree + "&hidden=1");
  EXPECT_EQ(hidden["entries"].size(), 4u) << hidden.dump();
  auto [missing_status, missing] =
      complete("prefix=" + httplib::detail::encode_query_param(dir_.path() + "/nope/x"));
  EXPECT_EQ(missing_status, 404);
  // rfind with position 0 checks that the message begins with this text.
  EXPECT_EQ(missing["error"]["message"].get<std::string>().rfind("no such folder ", 0), 0u)
      << missing.dump();
}

TEST_F(PipelineTest, RemovesAFileOrFolderFromTheConversation) {
  std::string a = dir_.Write("set/a.md", "alpha text\n");
  std::string b = dir_.Write("set/b.md", "beta text\n");
  std::string c = dir_.Write("c.md", "gamma text\n");
  Start();
  ASSERT_EQ(Ask("rm", {{"user", "@" + dir_.path() + "/set/ @" + c + " read"}}).status, 200);
  httplib::Client cli("127.0.0.1", server_->port());
  // The content type is a parameter because one of the cases below needs a wrong one.
  auto remove = [&](const std::string& body, const std::string& type = "application/json") {
    return cli.Post("/api/conversations/rm/remove", body, type);
  };
  auto file = remove(R"({"path":)" + JSONString(c) + "}");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  Json after_file = Json::parse(file->body);
  EXPECT_EQ(after_file["removed"], 1);
  // The files that came in through the folder are stored one by one beside it, so a and b remain
  // after c is removed.
  EXPECT_EQ(after_file["files"], Json::array({a, b}));

  auto folder = remove(R"({"path":)" + JSONString(dir_.path() + "/set") + "}");
  EXPECT_EQ(folder->status, 200);
  // The count is 3 because the folder entry itself goes together with the two files under it.
  EXPECT_EQ(Json::parse(folder->body)["removed"], 3);
  Json stored = Json::parse(cli.Get("/api/conversations/rm")->body);
  EXPECT_EQ(stored["files"], Json::array());
  EXPECT_EQ(stored["folders"], Json::array());

  struct Case {
    std::string body;
    std::string type;
    int status;
  };
  const Case refused[] = {
      {R"({"path":)" + JSONString(c) + "}", "application/json", 404},  // no longer there
      {R"({"path":""})", "application/json", 400},
      {R"({"file":"x"})", "application/json", 400},
      {"not json", "application/json", 400},
      {R"({"path":"/x"})", "text/plain", 415},
  };
  for (const Case& r : refused) {
    SCOPED_TRACE(r.body + " as " + r.type);
    // The conversation is empty by now, so a valid body gets 404, while a missing or empty path
    // gets 400 and a wrong content type 415.
    auto res = remove(r.body, r.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
  }
  EXPECT_EQ(
      cli.Post("/api/conversations/a%5Cb/remove", R"({"path":"/x"})", "application/json")->status,
      400);
  EXPECT_EQ(cli.Post("/api/files", "{}", "application/json")->status, 405);

  // Later questions of the conversation no longer see the removed files.
  ASSERT_EQ(Ask("rm", {{"user", "anything left?"}}).status, 200);
  // The message passes through without context, which shows that the stored list and not just the
  // reply was changed.
  EXPECT_EQ(FinalMessages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "anything left?"}}));
}

// A removed file or folder stays out although the conversation's earlier messages name it, until
// the latest question names it again.
TEST_F(PipelineTest, RemovedEntriesStayOutUntilNamedAgain) {
  std::string a = dir_.Write("set/a.md", "alpha text\n");
  std::string b = dir_.Write("set/b.md", "beta text\n");
  std::string c = dir_.Write("c.md", "gamma text\n");
  std::string d = dir_.Write("other/d.md", "delta text\n");
  Start();
  // Holds the full history, which is sent again with each question as a chat client does. The
  // first turn goes on naming the removed entries, so they could come back from there.
  testing::ChatTurns turns = {
      {"user", "@" + dir_.path() + "/set/ @" + c + " @" + dir_.path() + "/other read"}};
  ASSERT_EQ(Ask("st", turns).status, 200);
  httplib::Client cli("127.0.0.1", server_->port());
  // A file, a file under a folder the conversation keeps, and a whole folder.
  for (const std::string& path : {c, a, dir_.path() + "/other"}) {
    auto removed = cli.Post("/api/conversations/st/remove", R"({"path":)" + JSONString(path) + "}",
                            "application/json");
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->status, 200) << path;
  }
  // The newline after the path requires the whole name to match, so a longer path with the same
  // beginning does not count. The context is message 1, after the system prompt.
  auto context_has = [&](const std::string& file) {
    return FinalMessages().at(1).second.find("file: " + file + "\n") != std::string::npos;
  };

  turns.push_back({"assistant", "read them"});
  turns.push_back({"user", "what do they say?"});
  upstream_.Reset();
  ASSERT_EQ(Ask("st", turns).status, 200);
  EXPECT_TRUE(context_has(b)) << FinalMessages().at(1).second;
  for (const std::string& gone : {a, c, d}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(context_has(gone)) << "a removed entry came back from the history";
  }
  Json stored = ChatFilesOf("st");
  EXPECT_EQ(stored["files"], Json::array({b}));
  // The folder set stays although a.md under it was removed, so expanding the folder must leave
  // that file out.
  EXPECT_EQ(stored["folders"], Json::array({dir_.path() + "/set"}));

  // Named again in the latest question: back in the answer and in the conversation.
  turns.push_back({"assistant", "beta"});
  // Names c.md itself, and d.md by its own path although it was its folder that had been removed.
  turns.push_back({"user", "and @" + c + " and @" + d + "?"});
  upstream_.Reset();
  ASSERT_EQ(Ask("st", turns).status, 200);
  EXPECT_TRUE(context_has(c));
  EXPECT_TRUE(context_has(d));
  // The latest question does not name a.md, so it stays out even though its folder is part of the
  // conversation.
  EXPECT_FALSE(context_has(a));
  stored = ChatFilesOf("st");
  EXPECT_EQ(stored["files"], Json::array({b, c, d}));
  EXPECT_EQ(stored["removed"], Json::array({a, dir_.path() + "/other"}))
      << "a file named again is no longer removed; a folder whose file was named stays removed";

  // From then on the history that names them keeps them.
  turns.push_back({"assistant", "gamma and delta"});
  // The latest question names no file. This checks that c and d now stay because of the turn
  // before, while a is still kept out.
  turns.push_back({"user", "once more"});
  upstream_.Reset();
  ASSERT_EQ(Ask("st", turns).status, 200);
  EXPECT_TRUE(context_has(c));
  EXPECT_TRUE(context_has(d));
  EXPECT_FALSE(context_has(a));
}

TEST_F(PipelineTest, UnusableDataDirectoryFallsBackToTheClientsMessages) {
  dir_.Write("blocker", "a file where the data folder should be");
  // The data folder would lie below a regular file, so it cannot be created, whatever the
  // permissions.
  Start({{"DATA_DIR", dir_.path() + "/blocker/data"}});
  Answer a = Ask("c", {{"user", "@./x/y.md hello"}});
  EXPECT_EQ(a.status, 200);
  // Without storage the question is still answered. The reference is reduced to its file name, and
  // no document text is added.
  EXPECT_EQ(FinalMessages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "y.md hello"}}));
  EXPECT_TRUE(server_->WaitForLog("process request error: init data dir: create data dir ", 1s));
}

// Sets a file's or folder's time back by the given age.
void MakeOld(const std::string& path, std::chrono::hours age) {
  // Works in whole hours, 3600 seconds each; an age of 48 hours moves the time back by 172800
  // seconds.
  timespec old{::time(nullptr) - static_cast<time_t>(age.count()) * 3600, 0};
  // The first element is the access time and the second the modification time; both get the same
  // value.
  timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool GoneWithin(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks every 50 ms and returns early once the path is gone. The last look after the loop
  // decides the result, so a removal right at the deadline still counts.
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return !fs::exists(path);
}

std::vector<std::string> LockFiles(const std::string& data_dir) {
  std::vector<std::string> names;
  // With the error code a missing locks folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir + "/locks", ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Conversations unused for CONVERSATION_DAYS (here about 17 s, so the removal runs every
// 1.7 s) lose their stored data: those found at start and those that age while the server
// runs. One in use stays, and no request leaves a lock file behind.
TEST_F(PipelineTest, UnusedConversationsAreRemovedAndLockFilesDoNotStay) {
  std::string file = dir_.Write("notes/a.md", "Apples are red.\n");
  // Written before the server starts, to stand for a conversation left over from an earlier run.
  // Its age is set afterwards, as creating the file in the folder renews the folder's time.
  dir_.Write("data/chats/before/chat-files.json",
             R"({"conversation_id":"before","files":["/x.md"],"updated_at":""})");
  MakeOld(data_ + "/chats/before", std::chrono::hours(48));
  // A lock file that no process holds, as one that ended abruptly could leave behind.
  std::string orphan_lock = dir_.Write("data/locks/chat-0123456789abcdef.lock", "");
  // 0.0002 days are 0.0002 × 86400 = 17.28 seconds, so a conversation set back by 48 hours is far
  // past the limit, while one used a moment ago is well within it.
  Start({{"CONVERSATION_DAYS", "0.0002"}});
  EXPECT_TRUE(GoneWithin(data_ + "/chats/before", 5s)) << server_->Stderr();
  EXPECT_TRUE(GoneWithin(orphan_lock, 5s));

  ASSERT_EQ(Ask("aging", {{"user", "@" + file + " colour?"}}).status, 200);
  // Uses the same file as the other conversation, so removing one of them must not harm the other.
  ASSERT_EQ(Ask("kept", {{"user", "@" + file + " colour?"}}).status, 200);
  ASSERT_TRUE(fs::exists(data_ + "/chats/aging/chat-files.json"));
  // Read after both answers have returned, when their locks should have been released and the
  // files deleted.
  EXPECT_EQ(LockFiles(data_), std::vector<std::string>{}) << "a released lock file stayed";
  // Sets back the folder's time while the server runs, so the removal must come from a repeated
  // pass and not from the one at the start.
  MakeOld(data_ + "/chats/aging", std::chrono::hours(48));
  EXPECT_TRUE(GoneWithin(data_ + "/chats/aging", 5s)) << server_->Stderr();
  // This conversation was used seconds ago, so the pass that removed the aged one has to leave it
  // alone.
  EXPECT_TRUE(fs::exists(data_ + "/chats/kept/chat-files.json"));
  EXPECT_TRUE(server_->WaitForLog("removed 1 conversations unused for", 1s));

  // A follow-up of the removed conversation names its file again and works as a new one.
  ASSERT_EQ(Ask("aging", {{"user", "@" + file + " and now?"}}).status, 200);
  // The record is created anew under the same id, so a removed conversation can be taken up again.
  EXPECT_TRUE(fs::exists(data_ + "/chats/aging/chat-files.json"));
}

}  // namespace
}  // namespace quirevo
