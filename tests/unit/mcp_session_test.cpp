/*
 * Checks that a JSON-RPC message is sorted by its version, id and method, and that cancelling a
 * tool call ends it without a reply. The cancellation test runs a ChatService against a fake
 * upstream and a temporary data folder. One thread sits in the tool call while the test thread
 * sends the notification to the same Session, so Handle must work when two threads call it at
 * once.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"
#include "mcp/session.h"
#include "server_process.h"
#include "store/registry.h"

namespace quirevo::mcp {
namespace {

TEST(McpKindOf, TellsRequestsNotificationsAndResponses) {
  struct Case {
    std::string text;
    MessageKind kind;
  };
  // The id decides: a number or a string makes a request, no id a notification, but a fractional
  // or null id is invalid and does not fall back to a notification. An array is invalid even when
  // its one element is a good request.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", MessageKind::kInvalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", MessageKind::kInvalid},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", MessageKind::kInvalid},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", MessageKind::kInvalid},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", MessageKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KindOf(Json::parse(c.text)), c.kind);
  }
}

// A call cancelled by the client stops its model calls at once, leaves its file unindexed and
// gets no answer; the session goes on.
TEST(McpSession, CancellationStopsTheCallsWork) {
  testing::FakeUpstream upstream;
  upstream.SetDefault(testing::PipelineReplies());
  testing::ScriptedReply held;
  held.when_contains = "SLOW-MARKER";
  // Held for a minute, so the model call is still open when the cancellation comes; if the work
  // went on, answer.get() below would wait for it.
  held.delay_ms = 60000;
  upstream.AddReply(held);
  testing::TempDir dir;
  const std::string file = dir.Write("slow.md", "SLOW-MARKER text\n");
  ChatSettings settings;
  settings.DataDir = dir.path() + "/data";
  auto service = std::make_shared<const ChatService>(
      std::make_shared<Client>(upstream.base_url(), "k", "m"), settings);
  Session session(service);

  std::latch started(1);
  Json call = Json::parse(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{
      "name":"index_paths","_meta":{"progressToken":1}}})");
  call["params"]["arguments"] = Json{{"paths", Json::array({file})}};
  // Handle blocks until the call ends, so it needs its own thread. The lambda borrows session,
  // call and started, which outlive it because the future is waited for before they are destroyed.
  auto answer = std::async(std::launch::async, [&] {
    return session.Handle(call, [&](const Json&) { started.count_down(); }, {});
  });
  started.wait();  // the first progress: the file's indexing has begun
  EXPECT_EQ(session.Handle(Json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                           "params":{"requestId":"c1"}})"),
                           {}, {}),
            std::nullopt);
  EXPECT_EQ(answer.get(), std::nullopt);
  auto registry = ReadFileRegistry(NewDataPaths(settings.DataDir));
  // A registry that could not be read passes as well, since then no file is recorded as indexed.
  EXPECT_TRUE(!registry || !registry->Files.contains(file));
  auto ping = session.Handle(Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), {}, {});
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["result"], Json::object());
}

}  // namespace
}  // namespace quirevo::mcp
