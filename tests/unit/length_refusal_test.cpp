/*
 * Feeds saved refusal bodies of several model servers to ReadLengthRefusal and checks what it
 * makes of them. Each row's status and body first go through UpstreamStatusError, so the reader is
 * given an Error and not the raw reply. A recognised refusal has to yield both the window and the
 * prompt size; other errors have to yield nothing.
 */
#include "llm/length_refusal.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/client.h"

namespace quirevo {
namespace {

TEST(ReadLengthRefusal, KnowsEachServersForm) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool length;
    int64_t window;
    int64_t prompt;
  };
  // In the "vllm" row the expected prompt is 5000, the whole request, not the 4000 in the
  // messages. The last row holds the phrase "maximum context length" under status 429, so wording
  // alone must not be enough.
  const Case cases[] = {
      {"openai", 400,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your )"
       R"(messages resulted in 9100 tokens. Please reduce the length of the messages.",)"
       R"("type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       true, 8192, 9100},
      {"llama-server", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
       R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})",
       true, 4096, 5000},
      {"vllm", 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens. )"
       R"(However, you requested 5000 tokens (4000 in the messages, 1000 in the completion).",)"
       R"("type":"BadRequestError","param":null,"code":400})",
       true, 4096, 5000},
      {"vllm, newer", 400,
       R"({"object":"error","message":"The decoder prompt (length 5000) is longer than the )"
       R"(maximum model length of 4096. Make sure that `max_model_len` is no smaller than the )"
       R"(number of text tokens.","type":"BadRequestError","code":400})",
       true, 4096, 5000},
      {"another refusal", 400, R"({"error":{"message":"unknown model","type":"invalid_request"}})",
       false, 0, 0},
      {"rate limit", 429, R"({"error":{"message":"maximum context length is 1 request"}})", false,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = UpstreamStatusError({c.status, c.body, ""});
    auto got = ReadLengthRefusal(e);
    ASSERT_EQ(got.has_value(), c.length);
    // Rows without a length refusal end here, before the empty optional would be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->window, c.window);
    EXPECT_EQ(got->prompt_tokens, c.prompt);
  }
}

}  // namespace
}  // namespace quirevo
