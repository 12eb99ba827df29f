// Clients that go away: whatever their request still runs upstream ends within a second.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fake_upstream.h"
#include "raw_client.h"
#include "server_process.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeUpstream;
using testing::RawClient;
using testing::ScriptedReply;
using testing::ServerProcess;
using testing::TempDir;

class DisconnectTest : public ::testing::Test {
 protected:
  void StartServer() {
    server_ = testing::ServerAgainst(dir_, upstream_.base_url(), {{"DEEPSEEK_API_KEY", "k"}});
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  // Waits up to two seconds for the upstream to see its caller leave; returns when it did.
  std::optional<Clock::time_point> UpstreamAbandoned() {
    auto deadline = Clock::now() + 2s;
    while (upstream_.AbandonTimes().empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto times = upstream_.AbandonTimes();
    if (times.empty()) return std::nullopt;
    return times.front();
  }
  void WaitForUpstreamRequest() {
    auto deadline = Clock::now() + 5s;
    while (upstream_.RequestCount() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(upstream_.RequestCount(), 1u);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  TempDir dir_;
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

std::string Chat(bool stream) {
  return std::string(R"({"stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"hello"}]})";
}

// Every way of leaving (a reset; a normal close as a closed tab or Stop does; only the sending
// side shut, even with a further request sent before it) ends the upstream exchange within a
// second, whether the upstream has sent nothing yet or pauses mid-stream.
TEST_F(DisconnectTest, LeavingEndsUpstreamWithinASecond) {
  enum class Leave { kReset, kClose, kShutSending };
  struct Case {
    std::string name;
    Leave leave;
    bool mid_stream;  // else before the upstream's first byte
  };
  const Case cases[] = {
      {"reset before the first byte", Leave::kReset, false},
      {"reset during a pause", Leave::kReset, true},
      {"close before the first byte", Leave::kClose, false},
      {"close during a pause", Leave::kClose, true},
      {"sending side shut before the first byte", Leave::kShutSending, false},
      {"sending side shut during a pause", Leave::kShutSending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.Reset();
    ScriptedReply stalled;
    stalled.stream_chunks = {"first", "second"};
    if (c.mid_stream) {
      stalled.stall_after = 2;  // the role event and "first" arrive, then nothing for a minute
      stalled.stall_ms = 60000;
    } else {
      stalled.delay_ms = 60000;
    }
    upstream_.SetDefault(stalled);
    if (!server_) StartServer();
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Post("/v1/chat/completions", Chat(true)));
    if (c.mid_stream) {
      std::string got = client.ReadUntil("first", 5s);
      ASSERT_NE(got.find("first"), std::string::npos) << got;
    } else {
      WaitForUpstreamRequest();
    }
    auto left = Clock::now();
    switch (c.leave) {
      case Leave::kReset: client.Reset(); break;
      case Leave::kClose: client.Close(); break;
      case Leave::kShutSending:
        // A pipelined request waiting behind this one keeps nothing alive either.
        ASSERT_TRUE(client.Send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        client.CloseSending();
        break;
    }
    auto abandoned = UpstreamAbandoned();
    ASSERT_TRUE(abandoned) << "the upstream exchange outlived its client\n" << server_->Stderr();
    EXPECT_LT(*abandoned - left, 1s);
  }
  EXPECT_TRUE(server_->WaitForLog("proxy stream error: send request: cancelled", 2s))
      << server_->Stderr();
}

TEST_F(DisconnectTest, WholeAnswerEndsUpstreamWithinASecond) {
  ScriptedReply slow;
  slow.delay_ms = 60000;
  upstream_.SetDefault(slow);
  StartServer();
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Post("/v1/chat/completions", Chat(false)));
  WaitForUpstreamRequest();
  auto left = Clock::now();
  client.Close();
  auto abandoned = UpstreamAbandoned();
  ASSERT_TRUE(abandoned) << "the upstream exchange outlived its client\n" << server_->Stderr();
  EXPECT_LT(*abandoned - left, 1s);
  EXPECT_TRUE(server_->WaitForLog("chat error: send request: cancelled", 2s)) << server_->Stderr();
  // The server goes on serving.
  upstream_.SetDefault(ScriptedReply{});
  RawClient next(server_->port());
  ASSERT_TRUE(next.Post("/v1/chat/completions", Chat(false)));
  EXPECT_NE(next.ReadUntil("chatcmpl-fake", 5s).find("200 OK"), std::string::npos);
}

TEST_F(DisconnectTest, IndexingCallsEndWhenNobodyWaits) {
  // Segmentation of the large file hangs; the conversation's other, small file is indexed.
  ScriptedReply hanging;
  hanging.when_contains = "文本分片助手";
  hanging.delay_ms = 60000;
  upstream_.AddReply(hanging);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + " of a long document\n";
  std::string big = dir_.Write("docs/big.md", lines);
  std::string small = dir_.Write("docs/small.md", "short note\n");
  server_ = testing::ServerAgainst(dir_, upstream_.base_url(),
                                   {{"DEEPSEEK_API_KEY", "k"}, {"SMALL_FILE_SIZE", "4096"}});
  ASSERT_TRUE(server_->Start()) << server_->Stderr();

  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Post("/v1/chat/completions",
                          R"({"stream":true,"messages":[{"role":"user","content":"@)" + big + " @" +
                              small + R"( summary?"}]})"));
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    bool segmenting = false;
    for (const auto& r : upstream_.Requests()) {
      segmenting = segmenting || r.Message("system").find("文本分片助手") != std::string::npos;
    }
    if (segmenting && server_->WaitForLog("文件处理完成 [" + small + "]", 0ms)) break;
    std::this_thread::sleep_for(20ms);
  }
  auto left = Clock::now();
  client.Reset();
  auto abandoned = UpstreamAbandoned();
  ASSERT_TRUE(abandoned) << "the indexing calls outlived their client\n" << server_->Stderr();
  EXPECT_LT(*abandoned - left, 1s);
  // Nothing more is asked upstream for this request: no retrieval, no answer.
  size_t asked = upstream_.RequestCount();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(upstream_.RequestCount(), asked);

  // The small file finished before the client left and stays stored; the large one is not
  // stored half done.
  std::string registry = testing::ReadFileText(dir_.path() + "/data/files.json");
  EXPECT_NE(registry.find(small), std::string::npos) << registry;
  EXPECT_EQ(registry.find(big), std::string::npos) << registry;
}

}  // namespace
}  // namespace quirevo
