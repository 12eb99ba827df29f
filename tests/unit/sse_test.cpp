#include "llm/sse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_upstream.h"
#include "model/api_error.h"
#include "proxy_stream.h"
#include "util/redact.h"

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
    size_t pieces;  // the bytes are fed in this many parts, cut inside the long line
    bool fits;
  };
  // A line fits when it and its line feed take at most 1 MiB, however it arrives.
  const Case cases[] = {{kMaxStreamLine - 1, 1, true},
                        {kMaxStreamLine, 1, false},
                        {kMaxStreamLine - 1, 3, true},
                        {kMaxStreamLine, 3, false},
                        {kMaxStreamLine + 5, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line_len << " in " << c.pieces);
    LineSplitter s;
    std::vector<size_t> seen;
    auto on_line = [&](std::string_view l) {
      seen.push_back(l.size());
      return true;
    };
    std::string data = "x\n" + std::string(c.line_len, 'a') + "\nafter\n";
    size_t step = (c.line_len + 2) / c.pieces;
    for (size_t at = 0; at < data.size(); at += step) s.Feed(data.substr(at, step), on_line);
    if (c.fits) {
      EXPECT_EQ(seen, (std::vector<size_t>{1, c.line_len, 5}));
    } else {
      EXPECT_EQ(seen, std::vector<size_t>{1});
    }
  }
}

struct Relay {
  std::string sent;
  int writes = 0;
  StreamWriter writer{[this](std::string_view d) {
    sent.append(d);
    ++writes;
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

// A model server that cuts a character between tokens sends bytes that are not UTF-8: the answer
// goes on, with U+FFFD in place of each bad byte, and the events around it pass as they came.
TEST(ProxyStream, InvalidUTF8IsRelayedAsReplacementCharacters) {
  const std::string good = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  FakeUpstream up;
  ScriptedReply reply;
  reply.raw_stream = good +
                     "data: {\"choices\":[{\"delta\":{\"content\":\"x\xe4\xb8y\xff\"}}]}\n\n" +
                     good + "data: [DONE]\n\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(answer) << answer.error().message;
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(*answer, "ax" + fffd + fffd + "y" + fffd + "a");
  EXPECT_EQ(relay.sent, good + "data: {\"choices\":[{\"delta\":{\"content\":\"x" + fffd + fffd +
                            "y" + fffd + "\"}}]}\n\n" + good);
}

TEST(ProxyStream, BrokenStreamsEndWithAnErrorAfterTheGoodEvents) {
  const std::string good = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
  struct Case {
    std::string name;
    std::string raw_stream;
    bool close_mid_stream;
    std::string want_error;
  };
  const Case cases[] = {
      {"overlong line", good + "data: " + std::string(2 << 20, 'x') + "\n" + good, false,
       "upstream stream line exceeds 1048576 bytes"},
      {"cut mid-event", good + "data: {\"choices\":[{\"delta\":{\"con", false,
       "upstream stream ended mid-event"},
      {"event not JSON", good + "data: not json\n\n" + good, false,
       "upstream stream event is not JSON"},
      {"event not JSON, the stream's last line", good + "data: {\"a\":1} x", false,
       "upstream stream ended mid-event"},
      {"event nested too deep",
       good + "data: " + std::string(300, '[') + std::string(300, ']') + "\n\n" + good, false,
       "upstream stream event: JSON nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    ScriptedReply reply;
    reply.raw_stream = c.raw_stream;
    up.SetDefault(reply);
    Client client(up.base_url(), "k", "m");
    Relay relay;
    auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.want_error);
    EXPECT_EQ(ApiErrorStatus(answer.error()), 502);
    EXPECT_EQ(relay.sent, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
  }
}

TEST(ProxyStream, ConnectionLostMidStreamIsAnError) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.stream_chunks = {"a", "b", "c", "d"};
  reply.close_mid_stream = true;
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.rfind("read response: ", 0), 0u) << answer.error().message;
  EXPECT_EQ(ApiErrorStatus(answer.error()), 502);
  EXPECT_NE(relay.sent.find("\"content\":\"a\""), std::string::npos);
}

TEST(ProxyStream, ClientGoneEndsTheUpstreamExchange) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.stream_chunks = {"a", "b", "c", "d"};
  reply.event_delay_ms = 300;
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  int writes = 0;
  StreamWriter writer{[&writes](std::string_view) { return ++writes < 2; }};
  auto started = std::chrono::steady_clock::now();
  auto answer = ProxyStream(client, R"({"stream":true})", writer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "write stream: client went away");
  EXPECT_EQ(ApiErrorStatus(answer.error()), kStatusClientGone);
  EXPECT_EQ(writes, 2);
  // The first failed write ended the exchange: the upstream's remaining pauses were not waited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // The connection left mid-answer is given up, so the next exchange reads its own answer only.
  reply.event_delay_ms = 0;
  up.SetDefault(reply);
  Relay relay;
  auto next = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "abcd");
  EXPECT_EQ(up.ConnectionCount(), 2u);
}

TEST(ProxyStream, IdleUpstreamIsATimeout) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.stream_chunks = {"a", "b"};
  reply.stall_after = 2;
  reply.stall_ms = 5000;
  up.SetDefault(reply);
  UpstreamLimits one_second;
  one_second.idle = std::chrono::seconds(1);
  Client client(up.base_url(), "k", "m", one_second);
  Relay relay;
  auto started = std::chrono::steady_clock::now();
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "read response: upstream sent nothing for 1 s");
  EXPECT_EQ(ApiErrorStatus(answer.error()), 504);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_NE(relay.sent.find("\"content\":\"a\""), std::string::npos);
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

// Events that arrive together leave with one write, in order and in the client's form, whatever
// form the upstream gave them.
TEST(ProxyStream, EventsThatArriveTogetherLeaveTogether) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.raw_stream =
      "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"
      "data: {\"c\":3}\r\n\r\n"
      ": note\n"
      "data: {\"d\":4}\n"
      "data: {\"e\":5}\n\n"
      "event: x\n\n"
      "data: {\"f\":6}\n\n"
      "data: [DONE]\n\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer, /*gather_answer=*/false);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(relay.sent,
            "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: {\"c\":3}\n\ndata: {\"d\":4}\n\n"
            "data: {\"e\":5}\n\ndata: {\"f\":6}\n\n");
  EXPECT_EQ(relay.writes, 1);
}

// A model server that answers one request with the given pieces, each sent with one write a
// moment after the one before, then closes.
class OneShotUpstream {
 public:
  explicit OneShotUpstream(std::vector<std::string> pieces) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The request is small; its end is the end of its JSON body.
      std::string request;
      char buf[4096];
      while (request.find("}") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        [[maybe_unused]] auto sent = ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~OneShotUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// libcurl hands a chunked body over one chunk at a time; events whose chunks arrived together
// still leave with one write. The body comes after the head, as a model's first tokens do.
TEST(ProxyStream, EventsInSeparateChunksOfOneArrivalLeaveTogether) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  std::string expected;
  auto chunk = [&body](const std::string& data) {
    body += fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  };
  for (int i = 0; i < 30; ++i) {
    std::string event = fmt::format("data: {{\"n\":{}}}\n\n", i);
    chunk(event);
    expected += event;
  }
  chunk("data: [DONE]\n\n");
  body += "0\r\n\r\n";
  OneShotUpstream up({head, body});
  ASSERT_TRUE(up.ok());
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer, /*gather_answer=*/false);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(relay.sent, expected);
  EXPECT_EQ(relay.writes, 1);
}

// An arrival without an event (a keep-alive comment, part of an event) flushes the writer before
// the relay waits for more, so nothing the writer holds back waits on a slow model.
TEST(ProxyStream, ArrivalWithoutEventsFlushesTheWriter) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  };
  std::string event = "data: {\"n\":1}\n\n";
  OneShotUpstream up({head + chunk(": processing\n\n"), chunk("data: {\"n\""),
                      chunk(":1}\n\n") + chunk("data: [DONE]\n\n") + "0\r\n\r\n"});
  ASSERT_TRUE(up.ok());
  Client client(up.base_url(), "k", "m");
  std::vector<std::string> calls;
  StreamWriter writer{[&calls](std::string_view d) {
                        calls.push_back("write " + std::string(d));
                        return true;
                      },
                      [&calls] { calls.emplace_back("flush"); }};
  auto answer = ProxyStream(client, R"({"stream":true})", writer, /*gather_answer=*/false);
  ASSERT_TRUE(answer) << answer.error().message;
  // One flush per arrival without an event: two, unless the machine was slow enough to merge
  // the first pieces into one arrival.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "write " + event);
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "flush") << i;
}

// A stream read to the end of its response leaves the connection to the next exchange; only a
// stream that breaks off costs a new connection.
TEST(ProxyStream, ConnectionServesTheNextExchange) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    size_t connections;  // after three exchanges
  };
  ScriptedReply ends;
  ends.raw_stream = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
  ScriptedReply trailing;
  trailing.raw_stream = "data: {\"a\":1}\n\ndata: [DONE]\n\ndata: {\"late\":1}\n\n: bye\n";
  ScriptedReply no_done;
  no_done.raw_stream = "data: {\"a\":1}\n\n";
  ScriptedReply cut;
  cut.stream_chunks = {"a", "b", "c", "d"};
  cut.close_mid_stream = true;
  // Reading on after "[DONE]" has its bound: a long tail costs the connection instead.
  ScriptedReply long_tail;
  long_tail.raw_stream = "data: {\"a\":1}\n\ndata: [DONE]\n\n" + std::string(2 * kMaxDrain, 'z');
  const Case cases[] = {
      {"ends at [DONE]", ends, 1},
      {"bytes after [DONE]", trailing, 1},
      {"ends without [DONE]", no_done, 1},
      {"connection closed mid-stream", cut, 3},
      {"long tail after [DONE]", long_tail, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.SetDefault(c.reply);
    Client client(up.base_url(), "k", "m");
    for (int i = 0; i < 3; ++i) {
      Relay relay;
      (void)ProxyStream(client, R"({"stream":true})", relay.writer);
      if (!c.reply.close_mid_stream) {
        EXPECT_EQ(relay.sent, "data: {\"a\":1}\n\n");
      }
    }
    EXPECT_EQ(up.RequestCount(), 3u);
    EXPECT_EQ(up.ConnectionCount(), c.connections);
  }
}

// An upstream that keeps its response open after "[DONE]" does not hold the answer back for
// long: the relay gives the connection up.
TEST(ProxyStream, DoesNotWaitLongForTheEndAfterDone) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.stream_chunks = {"a"};
  reply.end_delay_ms = 4000;
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto started = std::chrono::steady_clock::now();
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "a");
  // libcurl looks at an idle transfer about once a second; the upstream ends after four.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// A stream opened and dropped before its body was read (its client left first) leaves nothing
// in the pooled transfer that the next exchanges would start from.
TEST(ProxyStream, StreamDroppedUnreadLeavesTheNextExchangesWhole) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.stream_chunks = {"a", "b"};
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  for (int i = 0; i < 3; ++i) {
    auto opened = OpenStream(client, R"({"stream":true})");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->status(), 200);
  }
  for (int i = 0; i < 3; ++i) {
    Relay relay;
    auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "ab");
  }
}

TEST(StreamWriter, EventsAndRefusal) {
  EXPECT_FALSE(NewStreamWriter(nullptr));
  Relay relay;
  ASSERT_TRUE(WriteChunk(relay.writer, Json{{"a", "<"}}));
  ASSERT_TRUE(WriteDone(relay.writer));
  EXPECT_EQ(relay.sent, "data: {\"a\":\"\\u003c\"}\n\ndata: [DONE]\n\n");

  Relay errors;
  Error e = UpstreamStatusError({429, "slow down", "7"});
  WriteErrorEvent(errors.writer, e);
  EXPECT_EQ(errors.sent,
            "data: {\"error\":{\"message\":\"API error 429: slow down\","
            "\"type\":\"rate_limit_error\",\"code\":null}}\n\n");
}

// A writer whose client is gone reports it, so no caller takes the event for delivered.
TEST(StreamWriter, AFailedWriteIsAnError) {
  StreamWriter gone{[](std::string_view) { return false; }};
  for (const Status& written : {WriteChunk(gone, Json{{"a", 1}}), WriteDone(gone)}) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "write stream: client went away");
    EXPECT_EQ(written.error().kind, ErrorKind::kCancelled);
  }
}

// The delta contents of the relayed events, joined.
std::string RelayedContent(const std::string& sent) {
  std::string text;
  LineSplitter lines;
  auto on_line = [&text](std::string_view line) {
    if (!line.starts_with("data: ")) return true;
    auto event = ParseJSON(line.substr(6));
    if (!event) {
      ADD_FAILURE() << "relayed event is not JSON: " << line;
      return true;
    }
    const Json& choices = (*event)["choices"];
    for (const Json& c : choices) text += c["delta"].value("content", "");
    return true;
  };
  EXPECT_TRUE(lines.Feed(sent, on_line));
  return text;
}

constexpr std::string_view kRelayKey = "sk-relay-0123456789abcdef";

// The key never reaches the client in a streamed answer, wherever the upstream's events split
// it, and in whatever form the text writes it; the text around it arrives whole.
TEST(ProxyStream, RedactsTheKeyHoweverEventsSplitIt) {
  RegisterSecret(std::string(kRelayKey));
  const std::string key(kRelayKey);
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // one event each, sent apart
    std::string want;
  };
  const Case cases[] = {
      {"in one event", {"key ", key, " end"}, "key [redacted] end"},
      {"inside one event's text", {"key " + key + " end"}, "key [redacted] end"},
      {"split across events", {"key sk-rel", "ay-0123456", "789abcdef end"}, "key [redacted] end"},
      {"one character at a time",
       [&key] {
         std::vector<std::string> v;
         for (char c : key) v.emplace_back(1, c);
         return v;
       }(),
       "[redacted]"},
      {"all but the last character first",
       {key.substr(0, key.size() - 1), key.substr(key.size() - 1) + "!"},
       "[redacted]!"},
      {"JSON-escaped in the text", {"k=sk\\u002drelay-01", "23456789abcdef"}, "k=[redacted]"},
      {"percent-encoded", {"url?k=sk%2Drelay%2d0123", "456789abcdef&x=1"}, "url?k=[redacted]&x=1"},
      {"a start that is not the key", {"sk-relay-0123", "xyz"}, "sk-relay-0123xyz"},
      {"two keys and a start at the end",
       {key + " and " + key.substr(0, 5), key.substr(5), " sk-"},
       "[redacted] and [redacted] sk-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    ScriptedReply reply;
    reply.stream_chunks = c.chunks;
    reply.event_delay_ms = 5;
    up.SetDefault(reply);
    Client client(up.base_url(), "k", "m");
    Relay relay;
    auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(RelayedContent(relay.sent), c.want);
    EXPECT_EQ(*answer, c.want);
    EXPECT_EQ(relay.sent.find("0123456789abcde"), std::string::npos) << relay.sent;
  }
}

// Events that hold no key leave as the upstream wrote them, byte for byte, also when they were
// held back for a while; an event with the key escaped by the upstream's JSON is written anew.
TEST(ProxyStream, RedactionKeepsEventsWithoutTheKeyAsWritten) {
  RegisterSecret(std::string(kRelayKey));
  const std::string plain =
      "data: {\"choices\": [ {\"index\": 0, \"delta\": {\"content\": \"sk-relay-01\"}} ]}\n\n"
      "data: {\"choices\": [ {\"index\": 0, \"delta\": {\"content\": \"no\"}} ], \"x\": 1}\n\n";
  const std::string escaped =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"sk\\u002drelay-"
      "0123456789abcdef\"}}]}\n\n";
  FakeUpstream up;
  ScriptedReply reply;
  reply.raw_stream = plain + escaped + "data: [DONE]\n\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(
      relay.sent,
      plain + "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[redacted]\"}}]}\n\n");
}

// A key split between two arrivals of one event, and one split between events of which the last
// ends the stream without its marker, are found too.
TEST(ProxyStream, RedactsTheKeyAcrossArrivalsAndAtTheEnd) {
  RegisterSecret(std::string(kRelayKey));
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  };
  OneShotUpstream up(
      {head + chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a sk-relay-0"),
       chunk("123456789abcdef b\"}}]}\n\ndata: {\"choices\":[{\"delta\":"
             "{\"content\":\"sk-relay-\"}}]}\n\n"),
       chunk("data: {\"choices\":[{\"delta\":{\"content\":\"0123456789abcdef\"}}]}") +
           "0\r\n\r\n"});
  ASSERT_TRUE(up.ok());
  Client client(up.base_url(), "k", "m");
  Relay relay;
  auto answer = ProxyStream(client, R"({"stream":true})", relay.writer);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "a [redacted] b[redacted]");
  EXPECT_EQ(RelayedContent(relay.sent), "a [redacted] b[redacted]");
}

}  // namespace
}  // namespace quirevo
