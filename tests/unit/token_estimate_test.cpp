#include "util/token_estimate.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace quirevo {
namespace {

int64_t NonAsciiCharacters(std::string_view text) {
  int64_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos += static_cast<size_t>(DecodeRune(text, pos).len)) {
    count += static_cast<unsigned char>(text[pos]) >= 0x80 ? 1 : 0;
  }
  return count;
}

// Each script's sample, the estimate, and the fewest tokens it may be given: at least one token
// per character outside ASCII (no tokenizer in use gives fewer than that to CJK text, and other
// scripts take fewer still), and for ASCII text at least what the tokenizers that split it
// finest give (digits one by one, punctuation alone, about three letters a token).
TEST(EstimateTokens, ErrsHighForEveryScript) {
  struct Case {
    std::string name;
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"english", "The quick brown fox jumps over the lazy dog.", 16},  // 43 letters/spaces, "."
      {"code", "if (x == 1) { return y; }", 14},  // 17 letters/spaces, 7 symbols, 1 digit
      {"digits", "3.14159 2026", 12},             // every digit and symbol alone
      {"chinese", "你好，世界。文档问答", 10},    // one per character, punctuation too
      {"japanese", "こんにちは世界", 7},
      {"korean", "안녕하세요", 5},
      {"cyrillic", "Привет мир", 10},  // 9 letters, one space
      {"arabic", "مرحبا بالعالم", 13},
      {"emoji", "ok 👍🎉", 5},  // two four-byte characters, two each
      {"rare ideograph", "𠀀", 2},
      {"invalid bytes", std::string("\xff\xfe") + "ab", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t got = EstimateTokens(c.text);
    EXPECT_EQ(got, c.want);
    int64_t non_ascii = NonAsciiCharacters(c.text);
    if (non_ascii == 0) {
      EXPECT_GE(got * 3, static_cast<int64_t>(c.text.size()));
    } else {
      EXPECT_GE(got, non_ascii);
    }
  }
}

TEST(PrefixWithinTokens, LongestStartThatFitsWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    int64_t max_tokens;
    size_t want;
  };
  const Case cases[] = {
      {"abcdef", 1, 3},                      // three letters a token
      {"abcdef", 2, 6}, {"abcdefg", 2, 6},   // the seventh letter starts a third token
      {"12345", 3, 3},  {"你好世界", 2, 6},  // two three-byte characters
      {"a你好", 1, 1},  // the letter alone; the ideograph would be a second token
      {"👍👍", 3, 4},   // one four-byte character is two tokens
      {"text", 0, 0},   {"abc", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max_tokens));
    size_t got = PrefixWithinTokens(c.text, c.max_tokens);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(EstimateTokens(std::string_view(c.text).substr(0, got)), c.max_tokens);
  }
}

}  // namespace
}  // namespace quirevo
