/*
 * Checks how a chat request body becomes a ChatCompletionRequest and how a streamed chunk is
 * written back as JSON. Decoding either fills the fields or returns an error whose message names
 * the offending part. What the server does not interpret is kept aside, in Passed for the request
 * and Extra for a message, so it can travel on to the upstream. The writing test compares whole
 * strings, since key order and left-out keys are part of the format.
 */
#include <gtest/gtest.h>

#include "model/chat.h"

namespace quirevo {
namespace {

TEST(DecodeChatCompletionRequest, AcceptsLooseKeysAndFirstValue) {
  // Keys match in any letter case, an unknown key does no harm, and reading stops after the first
  // JSON value, so the trailing object is ignored.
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
  // A parameter missing from the body stays unset, which differs from one sent as zero.
  EXPECT_FALSE(r->PresencePenalty);
  EXPECT_EQ(r->MaxTokens, 10);
}

// Each malformed body is refused with the message that names what is wrong with it.
TEST(DecodeChatCompletionRequest, RejectsWrongTypes) {
  // Every pair holds a body and the start of its error. For "not json" the column is 2 because "n"
  // could still begin null and only "o" rules that out.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})",
       "json: content must be text or a list of parts"},
      {R"({"messages":[{"role":"user","content":[{"text":"no type"}]}]})",
       "json: a content part needs a type"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
       "json: a text part needs its text"},
      {R"({"messages":[{"role":"user","content":["bare"]}]})",
       "json: a content part must be an object"},
      {R"({"stream":"true"})", "json: stream must be a boolean"},
      {R"({"temperature":"0.7"})", "json: cannot unmarshal into field temperature of type float64"},
      {R"({"max_tokens":1.5})", "json: cannot unmarshal into field max_tokens of type int"},
      {R"({"messages":{"role":"user"}})", "json: messages must be a list"},
      {R"({"model":5})", "json: cannot unmarshal into field model of type string"},
      {R"([1,2])", "json: cannot unmarshal into ChatCompletionRequest"},
      // The reader's own message, which says where the text stops being JSON.
      {"not json", "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1"},
  };
  for (const auto& [body, message] : bad) {
    SCOPED_TRACE(body);
    auto r = DecodeChatCompletionRequest(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(message, 0), 0u) << r.error().message;
  }
}

TEST(DecodeChatCompletionRequest, ContentPartsAndOtherKeys) {
  // The key "Stream" is capitalised here to show that the keys held back from Passed are
  // recognised in any case as well.
  auto r = DecodeChatCompletionRequest(
      R"({"model":"m","Stream":true,"max_tokens":3,"tools":[{"type":"function"}],"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a @x/y.md"},{"type":"image_url",)"
      R"("image_url":{"url":"u"}},{"type":"text","text":"b"}],"name":"me"}]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Messages.size(), 1u);
  const Message& m = r->Messages[0];
  // Text parts are joined with a line feed and the image part adds nothing, though all three parts
  // survive in RawContent.
  EXPECT_EQ(m.Content, "a @x/y.md\nb");
  ASSERT_TRUE(m.RawContent);
  EXPECT_EQ(m.RawContent->size(), 3u);
  EXPECT_EQ(WriteJSON(m.Extra), R"({"name":"me"})");
  // Everything but the three keys the server owns is kept for the upstream, in its order.
  EXPECT_EQ(WriteJSON(r->Passed), R"({"max_tokens":3,"tools":[{"type":"function"}]})");
}

TEST(DecodeChatCompletionRequest, NullLeavesFieldsEmpty) {
  // An explicit null is treated like a missing key, not as a wrong type.
  auto r = DecodeChatCompletionRequest(
      R"({"model":null,"messages":[{"role":"user","content":null}],"stream":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Model, "");
  EXPECT_EQ(r->Messages[0].Content, "");
  EXPECT_FALSE(r->Stream);
}

TEST(SSEChunkJson, KeyOrderAndOmissions) {
  SSEChunk c{"chatcmpl-1", "chat.completion.chunk", 42, "m", {}};
  Choice choice;
  // The first Delta field is empty and so is left out of the output, while the unset finish_reason
  // is still written, as null.
  choice.Delta = Delta{"", "x"};
  c.Choices.push_back(choice);
  EXPECT_EQ(WriteJSON(ToJson(c)),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":42,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})");
}

}  // namespace
}  // namespace quirevo
