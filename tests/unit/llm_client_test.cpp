/*
 * Exercises Client over real local connections: the bytes it sends, how it reads replies, and how
 * it ends an exchange that fails, is stopped or takes too long. FakeUpstream records each request
 * and answers with the first step of a script, chosen by a text in the request or by default.
 * Errors are checked both by message, whose prefix names the stage that failed, and by the status
 * ApiErrorStatus derives from them. The later tests also cover many threads sharing one client and
 * the removal of registered secrets from answers.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_upstream.h"
#include "llm/client.h"
#include "model/api_error.h"
#include "util/redact.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

TEST(ClientChat, SendsExactBodyAndHeaders) {
  FakeUpstream up;
  Client client(up.base_url(), "secret-key", "deepseek-v4-flash");
  auto r = client.Chat({{"user", "hi"}}, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].authorization, "Bearer secret-key");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // The body is compared as text, so key order and the absence of spaces are part of the check.
  // With null options no sampling keys are sent.
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hi"}],"stream":false})");

  ChatOptions options;
  options.Temperature = 0.7;
  options.FrequencyPenalty = 0;
  ASSERT_TRUE(client.Chat({{"user", "a<b"}}, &options));
  EXPECT_EQ(up.Requests()[1].body,
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"a\u003cb"}],)"
            R"("stream":false,"temperature":0.7,"frequency_penalty":0})");
}

TEST(ClientChat, ResponseShapeKeepsOnlyListedKeys) {
  FakeUpstream up;
  Client client(up.base_url(), "k", "m");
  auto r = client.Chat({{"user", "hi"}}, nullptr);
  ASSERT_TRUE(r);
  // Comparing the entire output makes an extra key fail just as a missing one does.
  EXPECT_EQ(
      WriteJSON(ToJson(*r)),
      R"({"id":"chatcmpl-fake","choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":7}})");
}

TEST(ClientChat, Errors) {
  FakeUpstream up;
  ScriptedReply unauthorized;
  // Replies are matched by a text in the request, so each call below selects its reply through its
  // user message.
  unauthorized.when_contains = "401";
  unauthorized.status = 401;
  unauthorized.raw_body = R"({"error":{"message":"bad key"}})";
  up.AddReply(unauthorized);
  // Copies the 401 reply and replaces its trigger, status and body. A 201 is a success in HTTP,
  // yet the client reports it as an API error.
  ScriptedReply created = unauthorized;
  created.when_contains = "201";
  created.status = 201;
  created.raw_body = "made";
  up.AddReply(created);
  ScriptedReply not_json;
  not_json.when_contains = "garbage";
  not_json.raw_body = "<html>";
  up.AddReply(not_json);
  ScriptedReply empty_object;
  empty_object.when_contains = "empty";
  // This is valid JSON, so decoding succeeds and the failure comes later, when ChatSimple looks
  // for a first choice.
  empty_object.raw_body = "{}";
  up.AddReply(empty_object);

  Client client(up.base_url(), "k", "m");
  auto e401 = client.Chat({{"user", "401"}}, nullptr);
  ASSERT_FALSE(e401);
  EXPECT_EQ(e401.error().message, R"(API error 401: {"error":{"message":"bad key"}})");
  auto e201 = client.ChatSimple("", "201");
  ASSERT_FALSE(e201);
  EXPECT_EQ(e201.error().message, "API error 201: made");
  auto bad = client.Chat({{"user", "garbage"}}, nullptr);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed here; the rest of the message is the detail of the decoding failure.
  EXPECT_EQ(bad.error().message.rfind("decode response: ", 0), 0u) << bad.error().message;
  auto none = client.ChatSimple("", "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no choices in response");

  // A well-formed address where no server is expected to listen: the request can be built, and
  // fails when it is sent. The unknown scheme further down already fails while the request is
  // being built.
  Client refused("http://127.0.0.1:1", "k", "m");
  auto send = refused.Chat({{"user", "x"}}, nullptr);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message.rfind("send request: ", 0), 0u) << send.error().message;

  Client unusable("notaurl://x", "k", "m");
  auto create = unusable.Chat({{"user", "x"}}, nullptr);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message.rfind("create request: ", 0), 0u) << create.error().message;
}

TEST(ClientChatSimple, TwoMessagesAndReplyUnchanged) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.content = "  spaced\nreply ";
  up.SetDefault(reply);
  // The base address is joined as it stands, so its trailing slash shows up as a double slash in
  // the request path.
  Client client(up.base_url() + "/", "k", "m");
  auto r = client.ChatSimple("", "question");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "  spaced\nreply ");
  auto req = up.Requests().at(0);
  EXPECT_EQ(req.path, "//chat/completions");
  // An empty system prompt is still sent as a message of its own.
  EXPECT_EQ(
      req.body,
      R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"question"}],"stream":false})");

  // Empty content is a successful answer and must not be confused with a reply that has no
  // choices.
  ScriptedReply empty;
  empty.content = "";
  up.SetDefault(empty);
  auto e = client.ChatSimple("s", "u");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

// Indexing makes 20 exchanges at once from as many threads. Each must finish whole, and they
// still reuse connections: each thread's next exchange takes an idle handle with its connection
// open. (A connection cache shared between the threads crashed inside libcurl at this load.)
TEST(ClientChat, ManyThreadsAtOnceFinishAndReuseConnections) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.content = "ok";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  constexpr int kThreads = 20;
  constexpr int kCalls = 60;
  // The threads only count successes, and the checks wait until all of them have been joined. A
  // failed or damaged reply shows up as a total below 20 * 60 = 1200.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = client.ChatSimple("", "q");
        if (r && *r == "ok") answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(up.RequestCount(), static_cast<size_t>(kThreads * kCalls));
  // At most one connection per handle pair in use at once, and none opened per exchange.
  EXPECT_LE(up.ConnectionCount(), static_cast<size_t>(2 * kThreads)) << "connections not reused";
}

TEST(ClientChat, UpstreamStatusesReachTheClientAsTheirKind) {
  struct Case {
    int upstream;
    std::string retry_after;
    int want_status;
  };
  // The client's own mistakes keep their status; a failing upstream is a bad gateway.
  const Case cases[] = {{400, "", 400},   {401, "", 401}, {403, "", 403},  {404, "", 404},
                        {429, "17", 429}, {500, "", 502}, {503, "30", 502}};
  FakeUpstream up;
  for (const Case& c : cases) {
    ScriptedReply reply;
    // Each status gets its own trigger, such as "status 429", so one server can hold all the
    // replies at once and the second loop picks them by message.
    reply.when_contains = "status " + std::to_string(c.upstream);
    reply.status = c.upstream;
    reply.raw_body = R"({"error":{"message":"no"}})";
    if (!c.retry_after.empty()) reply.headers = {{"Retry-After", c.retry_after}};
    up.AddReply(reply);
  }
  Client client(up.base_url(), "k", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    auto r = client.Chat({{"user", "status " + std::to_string(c.upstream)}}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "API error " + std::to_string(c.upstream) + R"(: {"error":{"message":"no"}})");
    EXPECT_EQ(ApiErrorStatus(r.error()), c.want_status);
    // The header value is kept even where the status changes: the 503 is passed on as 502 but
    // still carries "30".
    EXPECT_EQ(r.error().retry_after, c.retry_after);
  }
}

TEST(ClientChat, NoKeyNoAuthorization) {
  FakeUpstream up;
  Client client(up.base_url(), "", "m");
  ASSERT_TRUE(client.Chat({{"user", "hi"}}, nullptr));
  EXPECT_EQ(up.Requests().at(0).authorization, "");
}

TEST(ClientChat, StopEndsAWaitingExchangeAtOnce) {
  FakeUpstream up;
  ScriptedReply slow;
  // Ten seconds is far beyond every limit below, so an early return can only come from the stop.
  slow.delay_ms = 10000;
  up.SetDefault(slow);
  Client shared(up.base_url(), "k", "m");
  std::stop_source stop;
  // Only the client returned here follows the stop token; shared keeps working without it, which
  // the end of the test relies on.
  Client bound = shared.WithStop(stop.get_token());
  auto pending = std::async(std::launch::async, [&] { return bound.ChatSimple("", "q"); });
  while (up.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The server has seen the request by now. The pause lets the exchange settle into waiting for
  // the answer, which is the state the stop has to break.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  auto r = pending.get();
  auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send request: cancelled");
  EXPECT_EQ(ApiErrorStatus(r.error()), kStatusClientGone);
  EXPECT_LT(returned_at - stopped_at, std::chrono::milliseconds(300));
  // The upstream saw its connection closed, well within a second.
  auto deadline = stopped_at + std::chrono::seconds(1);
  while (up.AbandonTimes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked before the next calls, so the one closed connection belongs to the stopped exchange.
  ASSERT_EQ(up.AbandonTimes().size(), 1u);
  EXPECT_LT(up.AbandonTimes()[0] - stopped_at, std::chrono::seconds(1));

  // A client already stopped sends nothing; the shared client is untouched by the stop.
  EXPECT_EQ(bound.ChatSimple("", "q").error().message, "send request: cancelled");
  // Still one request in total: the second call on the stopped client failed before reaching the
  // server.
  EXPECT_EQ(up.RequestCount(), 1u);
  // Removes the ten-second delay, so the shared client gets its answer at once.
  up.SetDefault(ScriptedReply{});
  EXPECT_TRUE(shared.ChatSimple("", "q"));
}

TEST(ClientChat, WaitingLimits) {
  FakeUpstream up;
  ScriptedReply slow;
  // Longer than the 1 s limit and also than the 2.5 s bound below, so waiting for the real answer
  // would fail the test.
  slow.delay_ms = 5000;
  up.SetDefault(slow);
  UpstreamLimits one_second;
  one_second.first_byte = std::chrono::seconds(1);
  Client client(up.base_url(), "k", "m", one_second);
  auto started = std::chrono::steady_clock::now();
  auto r = client.Chat({{"user", "x"}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send request: no answer from upstream within 1 s");
  EXPECT_EQ(ApiErrorStatus(r.error()), 504);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));

  // A TLS peer that accepts the connection but never completes the handshake: the connect
  // limit covers the handshake.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which makes the system choose a free one; getsockname then reads back which
  // it was. Nothing ever calls accept: the kernel completes the TCP connection from the listen
  // queue, and the TLS handshake gets no reply.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  UpstreamLimits quick_connect;
  quick_connect.connect = std::chrono::seconds(1);
  Client silent("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "k", "m",
                quick_connect);
  started = std::chrono::steady_clock::now();
  auto tls = silent.Chat({{"user", "x"}}, nullptr);
  auto took = std::chrono::steady_clock::now() - started;
  // Closed after the time is taken and before the assertions, since a failed ASSERT would leave
  // the test and skip it.
  close(listener);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message.rfind("send request: ", 0), 0u) << tls.error().message;
  EXPECT_EQ(ApiErrorStatus(tls.error()), 504) << tls.error().message;
  // The lower bound shows that the client really waited for its limit; a refused connection would
  // have failed at once.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// No answer of the upstream carries the key on: not a refusal's body, however long and wherever
// it is cut, and not a 200 answer, whole or decoded, in any form the key is written.
TEST(ClientChat, UpstreamAnswersNeverCarryTheKey) {
  const std::string key = "sk-answer-0123456789abcdef";
  // Redaction works from registered secrets. The clients below use "k" as their own key, so this
  // call is what makes the value known.
  RegisterSecret(key);
  const std::string escaped = "sk\\u002danswer-0123456789abcdef";
  // Mixes upper-case and lower-case hex digits, because both spellings decode to the same hyphen.
  const std::string percent = "sk%2Danswer%2d0123456789abcdef";
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // Cut at the limit, the body would end with all of the key but its last character.
  auto cut_before_last = [](const std::string& form) {
    // The filler leaves room for one character less than the form. The plain key has 26
    // characters, so 25 of them fall inside the limit; the escaped one has 31, so 30 do. Searching
    // for the complete key after cutting would miss both.
    return std::string(kMaxErrorBody - (form.size() - 1), 'x') + form + "}";
  };
  const Case cases[] = {
      {"refusal, plain", 401, R"({"error":{"message":"bad key )" + key + R"("}})"},
      {"refusal, JSON-escaped", 401, R"({"error":{"message":")" + escaped + R"("}})"},
      {"refusal, percent-encoded", 400, R"({"error":{"message":"url ?k=)" + percent + R"("}})"},
      {"refusal, the key across the cut", 500, cut_before_last(key)},
      {"refusal, the escaped key across the cut", 500, cut_before_last(escaped)},
      {"answer, plain", 200,
       R"({"id":"a","choices":[{"message":{"content":"k: )" + key + R"("}}]})"},
      {"answer, JSON-escaped", 200,
       R"({"id":"a","choices":[{"message":{"content":"k: )" + escaped + R"("}}]})"},
      {"answer, percent-encoded", 200,
       R"({"id":"a","choices":[{"message":{"content":"k: )" + percent + R"("}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    ScriptedReply reply;
    reply.status = c.status;
    reply.raw_body = c.body;
    up.SetDefault(reply);
    Client client(up.base_url(), "k", "m");
    // The two calls read the same reply in different ways: this one returns the body as text,
    // while ChatSimple returns the decoded content. An escaped key only becomes plain in the
    // second.
    auto passed = ChatPassThrough(client, R"({"model":"m"})");
    auto simple = client.ChatSimple("", "hi");
    if (c.status == 200) {
      ASSERT_TRUE(passed) << passed.error().message;
      ASSERT_TRUE(simple) << simple.error().message;
      EXPECT_TRUE(passed->find("[redacted]") != std::string::npos) << *passed;
      // Replacing an escaped key must not leave half an escape or a lost quote behind.
      EXPECT_TRUE(ParseJSON(*passed)) << "the answer stays JSON";
      EXPECT_EQ(*simple, "k: [redacted]");
      continue;
    }
    ASSERT_FALSE(passed);
    ASSERT_FALSE(simple);
    for (const std::string& message : {passed.error().message, simple.error().message}) {
      EXPECT_NE(message.find("[redacted]"), std::string::npos) << message.substr(0, 200);
      // The last character of the key is left out of the search so that a key cut one short is
      // found too. This tail is spelled the same in all the forms.
      EXPECT_EQ(message.find("0123456789abcde"), std::string::npos);
      // The extra 20 bytes make room for the prefix, such as "API error 500: ", which is 15 long.
      EXPECT_LE(message.size(), kMaxErrorBody + 20);
    }
  }
}

}  // namespace
}  // namespace quirevo
