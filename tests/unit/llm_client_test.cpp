#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "llm/client.h"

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
  EXPECT_EQ(reqs[0].body,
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
  EXPECT_EQ(WriteJSON(ToJson(*r)),
            R"({"id":"chatcmpl-fake","choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":11,"completion_tokens":7}})");
}

TEST(ClientChat, Errors) {
  FakeUpstream up;
  ScriptedReply unauthorized;
  unauthorized.when_contains = "401";
  unauthorized.status = 401;
  unauthorized.raw_body = R"({"error":{"message":"bad key"}})";
  up.AddReply(unauthorized);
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
  EXPECT_EQ(bad.error().message.rfind("decode response: ", 0), 0u) << bad.error().message;
  auto none = client.ChatSimple("", "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no choices in response");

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
  Client client(up.base_url() + "/", "k", "m");
  auto r = client.ChatSimple("", "question");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "  spaced\nreply ");
  auto req = up.Requests().at(0);
  EXPECT_EQ(req.path, "//chat/completions");
  EXPECT_EQ(req.body,
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"question"}],"stream":false})");

  ScriptedReply empty;
  empty.content = "";
  up.SetDefault(empty);
  auto e = client.ChatSimple("s", "u");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

}  // namespace
}  // namespace quirevo
