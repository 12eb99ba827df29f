// The connection layer's pure parts: header blocks, chunked framing, the worker crew, and how
// the connection stream groups what it writes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "model/api_error.h"
#include "server/chunked_meter.h"
#include "server/connection_stream.h"
#include "server/connection_workers.h"
#include "server/request_head.h"
#include "util/unique_fd.h"

namespace quirevo {
namespace {

TEST(FindHeadEnd, FindsTheBlankLineAlsoWhenBytesComeOneByOne) {
  struct Case {
    std::string bytes;
    size_t want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    size_t scanned = 0;
    EXPECT_EQ(FindHeadEnd(c.bytes, scanned), c.want);
    // Fed a byte at a time, the end is found at the same place and only once complete.
    std::string growing;
    size_t found = 0;
    scanned = 0;
    for (char ch : c.bytes) {
      growing += ch;
      size_t end = FindHeadEnd(growing, scanned);
      if (end != 0) {
        found = end;
        break;
      }
    }
    EXPECT_EQ(found, c.want);
  }
}

TEST(InspectHead, FramingAndRefusals) {
  struct Case {
    std::string head;
    int refused;  // 0: accepted
    BodyFraming framing;
    uint64_t length;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, BodyFraming::kNone, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, BodyFraming::kLength, 12},
      {"POST / HTTP/1.1\r\ncontent-length:  100 \r\n\r\n", 0, BodyFraming::kLength, 100},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, BodyFraming::kNone, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
       BodyFraming::kNone, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, BodyFraming::kNone,
       0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, BodyFraming::kNone, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, BodyFraming::kChunked, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", 0, BodyFraming::kChunked, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, BodyFraming::kNone, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
       BodyFraming::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string buffer = c.head;
    auto head = InspectHead(buffer, buffer.size(), 100);
    if (c.refused != 0) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().status, c.refused);
      continue;
    }
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->framing, c.framing);
    EXPECT_EQ(head->content_length, c.length);
    EXPECT_EQ(head->size, buffer.size());
  }
}

TEST(InspectHead, BodyMethodWithoutLengthGetsAnEmptyBody) {
  // Without it the library would wait for the client to close before answering.
  for (std::string head : {"POST /x HTTP/1.1\r\nHost: a\r\n\r\n", "PUT /x HTTP/1.1\n\n"}) {
    SCOPED_TRACE(head);
    std::string buffer = head + "NEXT";
    auto inspected = InspectHead(buffer, head.size(), 100);
    ASSERT_TRUE(inspected.has_value());
    EXPECT_EQ(buffer.substr(inspected->size), "NEXT");
    EXPECT_NE(buffer.find("Content-Length: 0\r\n"), std::string::npos) << buffer;
    size_t scanned = 0;
    EXPECT_EQ(FindHeadEnd(buffer, scanned), inspected->size) << buffer;
  }
}

// A method the HTTP library would refuse while parsing is carried past it under a known name;
// the framing is read as for any request, and what follows the block stays in place.
TEST(InspectHead, UnknownMethodGetsAStandIn) {
  struct Case {
    std::string head;
    std::string unknown;  // "" when the method is left as it is
    BodyFraming framing;
  };
  const Case cases[] = {
      {"PROPFIND /v1/models HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "PROPFIND",
       BodyFraming::kLength},
      {"FOO /x HTTP/1.1\r\n\r\n", "FOO", BodyFraming::kNone},
      {"get /x HTTP/1.1\r\n\r\n", "get", BodyFraming::kNone},
      {"DELETE /x HTTP/1.1\r\n\r\n", "", BodyFraming::kNone},
      {"F(O) /x HTTP/1.1\r\n\r\n", "", BodyFraming::kNone},  // not a method name: left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string buffer = c.head + "NEXT";
    auto head = InspectHead(buffer, c.head.size(), 100);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->unknown_method, c.unknown);
    EXPECT_EQ(head->framing, c.framing);
    EXPECT_EQ(buffer.substr(head->size), "NEXT");
    std::string rest = c.head.substr(c.head.find(' '));
    EXPECT_EQ(buffer.substr(0, head->size),
              (c.unknown.empty() ? c.head.substr(0, c.head.find(' ')) : "GET") + rest);
  }
}

// Refusals written before any handler runs carry the same error body as every API answer.
TEST(InspectHead, RefusalsCarryTheApiErrorBody) {
  struct Case {
    HeadRefusal refusal;
    std::string type;
  };
  const Case cases[] = {{HeadTooLarge(), "invalid_request_error"},
                        {{503, "server_busy", "busy"}, "server_error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.code);
    auto body = ParseJSON(RefusalBody(c.refusal));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, ApiErrorBody(c.refusal.message, c.type, c.refusal.code));
    EXPECT_EQ((*body)["error"]["type"], c.type);
  }
}

TEST(ChunkedMeter, FollowsFramingAndStopsAtTheLimit) {
  struct Case {
    std::string name;
    std::string body;
    ChunkedMeter::State want;
    size_t used;  // bytes that belong to the body
    uint64_t payload;
  };
  const std::string done = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";
  const Case cases[] = {
      {"complete, with what follows", done + "GET /", ChunkedMeter::State::kDone, done.size(), 11},
      {"bare line feeds", "3\nabc\n0\n\n", ChunkedMeter::State::kDone, 9, 3},
      {"unfinished", "5\r\nhel", ChunkedMeter::State::kRunning, 6, 3},
      {"over the limit in one chunk", "400\r\n", ChunkedMeter::State::kTooLarge, 5, 0},
      {"over the limit over many", "10\r\n0123456789abcdef\r\n10\r\n",
       ChunkedMeter::State::kTooLarge, 26, 16},
      {"size that is no number", "zz\r\n", ChunkedMeter::State::kMalformed, 4, 0},
      {"data longer than its size", "2\r\nabc\r\n", ChunkedMeter::State::kMalformed, 8, 2},
      {"size that overflows", "fffffffffffffffffffff\r\n", ChunkedMeter::State::kMalformed, 23, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedMeter whole(20);
    EXPECT_EQ(whole.Feed(c.body), c.used);
    EXPECT_EQ(whole.state(), c.want);
    EXPECT_EQ(whole.payload(), c.payload);
    // The same bytes one at a time end the same way.
    ChunkedMeter bytewise(20);
    size_t used = 0;
    for (char ch : c.body) used += bytewise.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(bytewise.state(), c.want);
  }
}

TEST(ConnectionWorkers, RunsWithinItsThreadsAndQueueAndRefusesBeyond) {
  ConnectionWorkers pool(2, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocker = [&] {
    ConnectionWorkers::Task t = [gate, &ran] {
      gate.wait();
      ++ran;
    };
    return t;
  };
  std::vector<ConnectionWorkers::Task> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(blocker());
  EXPECT_TRUE(pool.TrySubmit(tasks[0]));
  EXPECT_TRUE(pool.TrySubmit(tasks[1]));
  EXPECT_TRUE(pool.TrySubmit(tasks[2]));  // waits in the queue
  EXPECT_FALSE(pool.TrySubmit(tasks[3]));
  EXPECT_TRUE(static_cast<bool>(tasks[3])) << "a refused task stays with the caller";
  EXPECT_LE(pool.Threads(), 2u);
  release.set_value();
  for (int i = 0; i < 200 && ran < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran, 3);
  // Room again once the crew is free.
  for (int i = 0; i < 200 && pool.Busy() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pool.TrySubmit(tasks[3]));
}

}  // namespace
}  // namespace quirevo

namespace quirevo {
namespace {

// On a SOCK_SEQPACKET pair each system call that sends is one record, so the reader sees how
// the stream grouped the library's writes.
std::vector<std::string> Records(int fd) {
  std::vector<std::string> out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
}

TEST(ConnectionStream, HeadLeavesWithWhatFollowsAndHeldWritesLeaveTogether) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  ConnectionStream stream(ours.get(), "", PeerAddress{}, StreamTimeouts{});
  auto write = [&stream](std::string_view data) {
    return stream.write(data.data(), data.size()) == static_cast<ssize_t>(data.size());
  };

  // An interim answer leaves at once: the client waits for it before sending its body.
  ASSERT_TRUE(write("HTTP/1.1 100 Continue\r\n\r\n"));
  EXPECT_EQ(Records(peer.get()), std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n"});

  // The real head waits for the body and both leave in one write.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  ASSERT_TRUE(write(head));
  EXPECT_TRUE(stream.ResponseStarted());
  EXPECT_TRUE(Records(peer.get()).empty());
  ASSERT_TRUE(write("hello"));
  EXPECT_EQ(Records(peer.get()), std::vector<std::string>{head + "hello"});

  // Held writes wait for the release; later writes go straight out again.
  stream.Hold();
  ASSERT_TRUE(write("e\r\ndata: [DONE]\n\n\r\n"));
  ASSERT_TRUE(write("0\r\n\r\n"));
  EXPECT_TRUE(Records(peer.get()).empty());
  EXPECT_TRUE(stream.Release());
  EXPECT_EQ(Records(peer.get()), std::vector<std::string>{"e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n"});
  EXPECT_TRUE(stream.Release());  // nothing left: nothing sent
  ASSERT_TRUE(write("x"));
  EXPECT_EQ(Records(peer.get()), std::vector<std::string>{"x"});

  // A head that is all the answer leaves when the answer is released.
  stream.BeginRequest(RequestHead{}, 1024);
  const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
  ASSERT_TRUE(write(empty));
  EXPECT_TRUE(Records(peer.get()).empty());
  EXPECT_TRUE(stream.Release());
  EXPECT_EQ(Records(peer.get()), std::vector<std::string>{empty});

  // A peer that is gone fails the release, and the stream counts as broken.
  stream.BeginRequest(RequestHead{}, 1024);
  ASSERT_TRUE(write(head));
  peer.reset();
  EXPECT_FALSE(stream.Release());
  EXPECT_TRUE(stream.Broken());
}

}  // namespace
}  // namespace quirevo
