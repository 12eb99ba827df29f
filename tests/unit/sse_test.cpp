#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "llm/sse.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

TEST(LineSplitter, SplitsAcrossFeeds) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(s.Feed("a\r\nb", on_line));
  EXPECT_TRUE(s.Feed("c\n\n", on_line));
  EXPECT_TRUE(s.Feed("last\r", on_line));
  s.Finish(on_line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "last"}));
}

TEST(LineSplitter, StopsAtOverlongLine) {
  struct Case {
    size_t line_len;
    bool fits;
  };
  // A line fits when it and its line feed take at most 1 MiB.
  const Case cases[] = {{kMaxStreamLine - 1, true}, {kMaxStreamLine, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_len);
    LineSplitter s;
    size_t seen = 0;
    auto on_line = [&](std::string_view l) {
      seen += 1;
      (void)l;
      return true;
    };
    std::string data = "x\n" + std::string(c.line_len, 'a') + "\nafter\n";
    s.Feed(data, on_line);
    EXPECT_EQ(seen, c.fits ? 3u : 1u);
  }
}

struct Relay {
  std::string sent;
  StreamWriter writer{[this](std::string_view d) {
    sent.append(d);
    return true;
  }};
};

TEST(ProxyStream, ForwardsPayloadsAndGathersContent) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.raw_stream =
      ": comment\n"
      "event: message\n"
      "data:{\"nospace\":1}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\r\n"
      "\n"
      "data: not json\n"
      "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "Hello");
  EXPECT_EQ(relay.sent,
            "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n"
            "data: not json\n\n"
            "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n");
}

TEST(ProxyStream, EndsWithoutDoneOrAtDoneFirst) {
  FakeUpstream up;
  ScriptedReply done_first;
  done_first.when_contains = "first";
  done_first.raw_stream = "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n";
  up.AddReply(done_first);
  ScriptedReply no_done;
  no_done.raw_stream = "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}";
  up.SetDefault(no_done);
  Client client(up.base_url(), "k", "m");

  Relay a;
  std::string body = R"({"stream":true,"messages":[{"role":"user","content":"first"}]})";
  auto first = ProxyStream(client, body, a.writer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "");
  EXPECT_EQ(a.sent, "");

  Relay b;
  auto tail = ProxyStream(client, R"({"stream":true})", b.writer);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "tail");
}

TEST(ProxyStream, OverlongLineEndsRelayQuietly) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.raw_stream = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n" + std::string("data: ") +
                     std::string(2 << 20, 'x') + "\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "a");
  EXPECT_EQ(relay.sent, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
}

TEST(ProxyStream, NonOkStatusRelaysNothing) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.status = 401;
  reply.raw_body = "denied";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "API error 401: denied");
  EXPECT_EQ(relay.sent, "");
}

TEST(StreamWriter, EventsAndRefusal) {
  EXPECT_FALSE(NewStreamWriter(nullptr));
  Relay relay;
  ASSERT_TRUE(WriteChunk(relay.writer, Json{{"a", "<"}}));
  WriteDone(relay.writer);
  EXPECT_EQ(relay.sent, "data: {\"a\":\"\\u003c\"}\n\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace quirevo
