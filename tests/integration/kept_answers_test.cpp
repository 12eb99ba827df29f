// Answers the chat page asks the server to keep: they are finished and kept with their
// conversation when the page goes away, read back and followed over /api/conversations/{id}/answer,
// and ended early only by an explicit stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "raw_client.h"
#include "server_process.h"
#include "server_test.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;
using testing::ScriptedReply;

class KeptAnswersTest : public testing::ServerTest {
 protected:
  // Sends a streamed question marked to be kept, as the page does, on a connection of its own.
  RawClient Ask(const std::string& conversation, const std::string& question) {
    RawClient client(server_->port());
    EXPECT_TRUE(client.connected());
    std::string body = WriteJSON(Json{
        {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", question}}})}});
    EXPECT_TRUE(
        client.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nX-Conversation-Id: " +
                    conversation + "\r\nX-Quirevo-Keep-Answer: answer-1\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return client;
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_read_timeout(30s);
    return cli.Get(path);
  }
  // Follows the conversation's answer as the page does, until it is no longer running.
  Json FollowToEnd(const std::string& conversation) {
    auto res = Get("/api/conversations/" + conversation + "/answer");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    Json record = res ? Json::parse(res->body) : Json::object();
    for (int polls = 0; polls < 50 && record.value("running", false); ++polls) {
      res = Get("/api/conversations/" + conversation +
                "/answer?after=" + std::to_string(record["version"].get<int64_t>()));
      if (!res || res->status != 200) break;
      record = Json::parse(res->body);
    }
    return record;
  }
  // Waits up to five seconds for the upstream to see its caller leave.
  bool UpstreamAbandoned() {
    auto deadline = Clock::now() + 5s;
    while (upstream_.AbandonTimes().empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return !upstream_.AbandonTimes().empty();
  }
};

TEST_F(KeptAnswersTest, AnswerWhosePageLeftIsFinishedAndKept) {
  ScriptedReply story;
  story.when_contains = "tell a story";
  story.stream_chunks = {"Once ", "upon ", "a ", "time."};
  story.stall_after = 2;  // the role event and "Once " arrive, then a pause
  story.stall_ms = 1500;
  upstream_.AddReply(story);
  Start();
  {
    RawClient page = Ask("c-story", "please tell a story");
    std::string got = page.ReadUntil("Once", 5s);
    ASSERT_NE(got.find("Once"), std::string::npos) << got;
    page.Close();  // a reload
  }
  Json record = FollowToEnd("c-story");
  EXPECT_EQ(record["state"], "done") << record.dump();
  EXPECT_EQ(record["content"], "Once upon a time.");
  EXPECT_EQ(record["answer_id"], "answer-1");
  EXPECT_EQ(record["question"], "please tell a story");
  EXPECT_FALSE(record["running"]);
  EXPECT_TRUE(upstream_.AbandonTimes().empty()) << "the answer was abandoned with its page";
  // The record is kept on disk as it ended.
  Json saved =
      Json::parse(testing::ReadFileText(data_ + "/chats/c-story/answer.json"), nullptr, false);
  EXPECT_EQ(saved["content"], "Once upon a time.");
  EXPECT_EQ(saved["state"], "done") << server_->Stderr();
}

// A kept answer's head waits for the upstream as any streamed answer's does: a refusal is
// answered with its status (a 429 with its Retry-After, for the page's countdown), and the
// record says the answer failed.
TEST_F(KeptAnswersTest, RefusalKeepsItsStatus) {
  ScriptedReply busy;
  busy.when_contains = "too soon";
  busy.status = 429;
  busy.raw_body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  busy.headers = {{"Retry-After", "7"}};
  upstream_.AddReply(busy);
  Start();
  RawClient page = Ask("c-busy", "asked too soon");
  std::string got = page.ReadUntil("slow down", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << got;
  EXPECT_NE(got.find("Retry-After: 7"), std::string::npos) << got;
  EXPECT_NE(got.find("rate_limited"), std::string::npos) << got;
  Json record = FollowToEnd("c-busy");
  EXPECT_EQ(record["state"], "failed") << record.dump();
  EXPECT_NE(record["error"].get<std::string>().find("slow down"), std::string::npos);
}

TEST_F(KeptAnswersTest, StopRequestEndsTheAnswerWhereverItIs) {
  struct Case {
    std::string name;
    bool indexing;  // else while the model writes
  };
  const Case cases[] = {{"while the model writes", false}, {"while files are indexed", true}};
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + " of a long document\n";
  std::string big = dir_.Write("docs/big.md", lines);
  ScriptedReply hanging;  // segmentation of the large file hangs
  hanging.when_contains = "文本分片助手";
  hanging.delay_ms = 60000;
  upstream_.AddReply(hanging);
  ScriptedReply stalled;
  stalled.when_contains = "tell a story";
  stalled.stream_chunks = {"Once ", "upon"};
  stalled.stall_after = 2;
  stalled.stall_ms = 60000;
  upstream_.AddReply(stalled);
  Start({{"SMALL_FILE_SIZE", "4096"}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.Reset();
    std::string id = "c-stop-" + std::to_string(n++);
    RawClient page = Ask(id, c.indexing ? "@" + big + " sum it up" : "please tell a story");
    // The page leaves once the answer is under way; the answer goes on without it.
    std::string got = page.ReadUntil(c.indexing ? ": indexing" : "Once", 10s);
    ASSERT_NE(got.find(c.indexing ? ": indexing" : "Once"), std::string::npos) << got;
    // Indexing is told from its start: the stop is meant to find the file's model call asked.
    auto asked = Clock::now() + 5s;
    while (upstream_.RequestCount() == 0 && Clock::now() < asked) std::this_thread::sleep_for(10ms);
    page.Close();
    auto stop = httplib::Client("127.0.0.1", server_->port())
                    .Post("/api/conversations/" + id + "/stop", "{}", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(Json::parse(stop->body)["stopped"], true) << stop->body;
    EXPECT_TRUE(UpstreamAbandoned()) << "the stop did not reach the upstream\n"
                                     << server_->Stderr();
    Json record = FollowToEnd(id);
    EXPECT_EQ(record["state"], "stopped") << record.dump();
    EXPECT_EQ(record["content"], c.indexing ? "" : "Once ");
    EXPECT_TRUE(record["error"].get<std::string>().empty()) << record.dump();
    // Nothing is left to stop.
    stop = httplib::Client("127.0.0.1", server_->port())
               .Post("/api/conversations/" + id + "/stop", "{}", "application/json");
    EXPECT_EQ(Json::parse(stop->body)["stopped"], false);
  }
}

TEST_F(KeptAnswersTest, RecordRoutesRefuseWhatTheyCannotAnswer) {
  Start();
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/conversations/c-none/answer", 404},
      {"GET", "/api/conversations/a:b/answer", 400},
      {"POST", "/api/conversations/a:b/stop", 400},
      {"DELETE", "/api/conversations/c-none/answer", 405},
      {"GET", "/api/conversations/c-none/stop", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Client cli("127.0.0.1", server_->port());
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

TEST_F(KeptAnswersTest, RecordRoutesKeepTheApiAccessRules) {
  Start({{"QUIREVO_API_TOKEN", "route-token-1234"}});
  struct Case {
    std::string method;
    std::string path;
  };
  const Case cases[] = {{"GET", "/api/conversations/c1/answer"},
                        {"POST", "/api/conversations/c1/stop"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (bool with_token : {false, true}) {
      httplib::Client cli("127.0.0.1", server_->port());
      httplib::Request req;
      req.method = c.method;
      req.path = c.path;
      if (with_token) req.set_header("Authorization", "Bearer route-token-1234");
      auto res = cli.send(req);
      ASSERT_TRUE(res);
      // With the token the route answers (no answer yet, nothing to stop).
      EXPECT_EQ(res->status, with_token ? (c.method == "GET" ? 404 : 200) : 401) << res->body;
    }
  }
}

}  // namespace
}  // namespace quirevo
