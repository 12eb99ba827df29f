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
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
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
