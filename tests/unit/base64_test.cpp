#include <gtest/gtest.h>

#include <string>

#include "util/md5.h"

namespace quirevo {
namespace {

// Every length of last group, bytes that map to '-' and '_', with and without padding.
TEST(Base64URL, DecodesWhatItEncodes) {
  const std::string samples[] = {"",
                                 "a",
                                 "ab",
                                 "abc",
                                 "abcd",
                                 std::string("\xfb\xff\xbf\x00", 4),
                                 "[{\"path\":\"/tmp/a b.md\"}]"};
  for (const std::string& bytes : samples) {
    SCOPED_TRACE(bytes);
    const std::string encoded = Base64URLEncode(bytes);
    EXPECT_EQ(Base64URLDecode(encoded).value_or("?"), bytes);
    std::string padded = encoded;
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(Base64URLDecode(padded).value_or("?"), bytes);
  }
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_FALSE(Base64URLDecode("ab+c").has_value());  // standard base64's alphabet is not ours
  EXPECT_FALSE(Base64URLDecode("a b").has_value());
}

}  // namespace
}  // namespace quirevo
