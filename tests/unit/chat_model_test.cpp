#include <gtest/gtest.h>

#include "model/chat.h"

namespace quirevo {
namespace {

TEST(DecodeChatCompletionRequest, AcceptsLooseKeysAndFirstValue) {
  auto r = DecodeChatCompletionRequest(
      R"({"MODEL":"m","Messages":[{"ROLE":"user","content":"hi"}],"stream":true,)"
      R"("temperature":0.5,"top_p":1,"max_tokens":10,"unknown":{"x":[1]}} {"second":1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Model, "m");
  ASSERT_EQ(r->Messages.size(), 1u);
  EXPECT_EQ(r->Messages[0].Role, "user");
  EXPECT_EQ(r->Messages[0].Content, "hi");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->Temperature, 0.5);
  EXPECT_EQ(r->TopP, 1.0);
  EXPECT_FALSE(r->PresencePenalty);
  EXPECT_EQ(r->MaxTokens, 10);
}

TEST(DecodeChatCompletionRequest, RejectsWrongTypes) {
  const char* bad[] = {
      R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})",
      R"({"messages":[{"role":"user","content":[{"text":"no type"}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
      R"({"messages":[{"role":"user","content":["bare"]}]})",
      R"({"stream":"true"})",
      R"({"temperature":"0.7"})",
      R"({"max_tokens":1.5})",
      R"({"messages":{"role":"user"}})",
      R"({"model":5})",
      R"([1,2])",
      "not json",
      "",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeChatCompletionRequest(body));
  }
}

TEST(DecodeChatCompletionRequest, ContentPartsAndOtherKeys) {
  auto r = DecodeChatCompletionRequest(
      R"({"model":"m","Stream":true,"max_tokens":3,"tools":[{"type":"function"}],"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a @x/y.md"},{"type":"image_url",)"
      R"("image_url":{"url":"u"}},{"type":"text","text":"b"}],"name":"me"}]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Messages.size(), 1u);
  const Message& m = r->Messages[0];
  EXPECT_EQ(m.Content, "a @x/y.md\nb");
  ASSERT_TRUE(m.RawContent);
  EXPECT_EQ(m.RawContent->size(), 3u);
  EXPECT_EQ(WriteJSON(m.Extra), R"({"name":"me"})");
  // Everything but the three keys the server owns is kept for the upstream, in its order.
  EXPECT_EQ(WriteJSON(r->Passed), R"({"max_tokens":3,"tools":[{"type":"function"}]})");
}

TEST(DecodeChatCompletionRequest, NullLeavesFieldsEmpty) {
  auto r = DecodeChatCompletionRequest(R"({"model":null,"messages":[{"role":"user","content":null}],"stream":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Model, "");
  EXPECT_EQ(r->Messages[0].Content, "");
  EXPECT_FALSE(r->Stream);
}

TEST(SSEChunkJson, KeyOrderAndOmissions) {
  SSEChunk c{"chatcmpl-1", "chat.completion.chunk", 42, "m", {}};
  Choice choice;
  choice.Delta = Delta{"", "x"};
  c.Choices.push_back(choice);
  EXPECT_EQ(WriteJSON(ToJson(c)),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":42,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})");
}

}  // namespace
}  // namespace quirevo
