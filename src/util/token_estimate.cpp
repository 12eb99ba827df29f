#include "util/token_estimate.h"

#include "util/text.h"

namespace quirevo {
namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '\n' || c == '\t' ||
         c == '\r';
}

// Walks a text and keeps its estimate: word bytes are summed and counted by started threes, every
// other unit adds its tokens at once.
struct Tally {
  int64_t word_bytes = 0;
  int64_t others = 0;
  int64_t Tokens() const { return others + (word_bytes + 2) / 3; }
  // Takes the unit at pos and returns its length in bytes.
  size_t Take(std::string_view text, size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (IsWordByte(c)) {
        ++word_bytes;
      } else {
        ++others;
      }
      return 1;
    }
    Rune r = DecodeRune(text, pos);
    others += r.len == 4 ? 2 : 1;
    return static_cast<size_t>(r.len);
  }
};

}  // namespace

int64_t EstimateTokens(std::string_view text) {
  Tally tally;
  for (size_t pos = 0; pos < text.size();) pos += tally.Take(text, pos);
  return tally.Tokens();
}

size_t PrefixWithinTokens(std::string_view text, int64_t max_tokens) {
  Tally tally;
  size_t pos = 0;
  while (pos < text.size()) {
    Tally next = tally;
    size_t len = next.Take(text, pos);
    if (next.Tokens() > max_tokens) break;
    tally = next;
    pos += len;
  }
  return pos;
}

}  // namespace quirevo
