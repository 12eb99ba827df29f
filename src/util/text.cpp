/*
 * Walks UTF-8 text by byte or by code point to format, escape, case-map, trim, split and measure
 * it. The code-point walks rest on DecodeRune, which reports an invalid byte as U+FFFD with length
 * 1; a real U+FFFD takes three bytes, so callers test both values to tell them apart. That length
 * is at least 1, so the loops move forward on broken input too. Lower-casing has a faster path
 * that skips unchanged bytes. No state is kept between calls, but TrimRunes, TrimSpace and Split
 * return views into the caller's text, which must outlive them.
 */
#include "util/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstring>

namespace quirevo {

// Elements are written without quoting, so {"a b", "c"} and {"a", "b", "c"} both give "[a b c]";
// an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatList(const std::vector<std::vector<std::string>>& items) {
  std::vector<std::string> inner;
  inner.reserve(items.size());
  for (const auto& item : items) inner.push_back(FormatList(item));
  return FormatList(inner);
}

Rune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos);
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // utf8proc_iterate returns a negative length for an invalid sequence and 0 for no input; both
  // become a one-byte step. pos must not exceed s.size(), or the unsigned subtraction above wraps.
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<int>(n)};
}

// Four bytes hold the longest UTF-8 form. Above U+10FFFF utf8proc_encode_char returns 0, so
// nothing is appended.
void AppendRune(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

bool IsPrint(char32_t cp) {
  // The ASCII space is the one separator that counts as printable. A no-break space or U+3000
  // falls to the default below, with control and unassigned characters, so Quote escapes it.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // ASCII skips the decoder; the cast to char needs a map that keeps ASCII within ASCII.
    if (c < 0x80) {
      out += static_cast<char>(map(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(text, i);
    if (r.cp == 0xFFFD && r.len == 1) {
      out += text[i];  // keep bytes that are not UTF-8 as they are
    } else {
      AppendRune(out, map(r.cp));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (r.cp == 0xFFFD && r.len == 1) {
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrint(cp)) {
      out.append(text.substr(i, static_cast<size_t>(r.len)));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[(cp >> 4) & 0xF];
            out += kHex[cp & 0xF];
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
          }
      }
    }
    i += static_cast<size_t>(r.len);
  }
  out += '"';
  return out;
}

namespace {

// True for a well-formed three-byte sequence in U+3000..U+9FFF or U+B000..U+D7FF (CJK,
// kana, Hangul): scripts without letter case, which case mapping leaves as they are.
bool IsCaselessTriple(std::string_view text, size_t i) {
  if (i + 2 >= text.size()) return false;
  auto lead = static_cast<unsigned char>(text[i]);
  // Lead byte 0xEA is left out because U+A000..U+AFFF holds cased letters, such as the Cyrillic
  // ones from U+A640; those go through the decoder.
  bool caseless_lead = (lead >= 0xE3 && lead <= 0xE9) || (lead >= 0xEB && lead <= 0xED);
  return caseless_lead && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  if (!LowerIfChanged(text, out)) out.assign(text);
  return out;
}

namespace {

// True when the eight bytes at i are plain ASCII without a capital letter.
bool EightPlainLowerBytes(std::string_view text, size_t i) {
  uint64_t x;
  std::memcpy(&x, text.data() + i, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Tests eight bytes at once: adding 0x3F sets a byte's high bit from 'A' (0x41) on, adding 0x25
  // from '[' (0x5B) on, so the bit survives just for capitals. 'Z' gives 0x99 and 0x7F, a capital;
  // '[' gives 0x9A and 0x80, none. Bytes from 0x80 up could carry into their neighbours, but then
  // the first test below already fails.
  uint64_t capitals = (x + 0x3F * kOnes) & ~(x + 0x25 * kOnes) & kHigh;
  return (x & kHigh) == 0 && capitals == 0;
}

// The character at i: its length, and its lower-case form when that differs.
struct Lowered {
  size_t len = 1;
  bool changes = false;
  char32_t lower = 0;
};

// Tries the cheap cases first: ASCII, then caseless triples, and only then decoding and a table
// lookup. lower has a meaning only when changes is true; for other ASCII bytes it is just b + 32.
Lowered LowerAt(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {1, b >= 'A' && b <= 'Z', static_cast<char32_t>(b + 32)};
  if (IsCaselessTriple(text, i)) return {3};
  Rune r = DecodeRune(text, i);
  if (r.cp == 0xFFFD && r.len == 1) return {1};  // bytes that are not UTF-8 stay as they are
  auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp)));
  return {static_cast<size_t>(r.len), lower != r.cp, lower};
}

}  // namespace

// text must not be a view into out, because out is cleared at the first change while text is still
// being read.
bool LowerIfChanged(std::string_view text, std::string& out) {
  // Runs of bytes that lower-casing leaves unchanged are copied whole, and nothing is copied at
  // all while no byte changes; this keeps the common cases (lower-case ASCII, CJK text) fast.
  bool changed = false;
  size_t i = 0;
  size_t run = 0;  // start of the pending unchanged run
  const size_t n = text.size();
  while (i < n) {
    if (i + 8 <= n && EightPlainLowerBytes(text, i)) {
      i += 8;
      continue;
    }
    Lowered c = LowerAt(text, i);
    if (c.changes) {
      if (!changed) {
        changed = true;
        out.clear();
        out.reserve(n);
      }
      // Flushes the unchanged bytes before this character, then its new form. For "xyÄz", "xy" and
      // "ä" are appended here, run moves to 4, and the last append after the loop adds "z".
      out.append(text.data() + run, i - run);
      AppendRune(out, c.lower);
      run = i + c.len;
    }
    i += c.len;
  }
  if (changed) out.append(text.data() + run, n - run);
  return changed;
}

std::string ToUpper(std::string_view text) {
  return MapRunes(text, [](char32_t c) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  });
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimRunes(std::string_view text, bool (*strip)(char32_t)) {
  // An invalid byte is never handed to strip, so a predicate that accepts U+FFFD still can't
  // remove broken bytes.
  auto strippable = [&](Rune r) { return !(r.cp == 0xFFFD && r.len == 1) && strip(r.cp); };
  size_t start = 0;
  while (start < text.size()) {
    Rune r = DecodeRune(text, start);
    if (!strippable(r)) break;
    start += static_cast<size_t>(r.len);
  }
  size_t end = text.size();
  // Stopping at start keeps a text that is stripped whole from being walked past its front; it
  // ends as an empty view.
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    Rune r = DecodeRune(text, p);
    // The character found must end exactly at end. For "a" followed by a stray 0x80, the step back
    // lands on "a" with length 1, one byte short, so trimming stops and the stray byte stays.
    if (p + static_cast<size_t>(r.len) != end || !strippable(r)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

std::string_view TrimSpace(std::string_view text) { return TrimRunes(text, IsSpace); }

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_field = false;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    bool space = !(r.cp == 0xFFFD && r.len == 1) && IsSpace(r.cp);
    if (space) {
      if (in_field) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      current.clear();
      in_field = false;
    } else {
      current.append(text.substr(i, static_cast<size_t>(r.len)));
      in_field = true;
    }
    i += static_cast<size_t>(r.len);
  }
  if (in_field) out.push_back(std::move(current));
  return out;
}

int64_t RuneCount(std::string_view text) {
  int64_t n = 0;
  // Combining marks count on their own: "e" followed by U+0301 makes 2.
  for (size_t i = 0; i < text.size(); ++n) i += static_cast<size_t>(DecodeRune(text, i).len);
  return n;
}

std::string CutBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, max_bytes));
  // The dots come on top of the limit, so a cut result is max_bytes + 3 bytes long.
  out += "...";
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from would match at pos again and again without moving on, and the loop below would
  // not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again and
    // matches don't overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.push_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
  // The rest after the last separator is added even when empty, so "a,,b" gives "a", "", "b", and
  // an empty text gives one empty element.
  out.push_back(text.substr(pos));
  return out;
}

bool IsWellFormedUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(text, i);
    if (r.cp == 0xFFFD && r.len == 1) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

}  // namespace quirevo
