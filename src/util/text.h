// Text helpers shared by log lines and prompts: bracketed lists ("[a b c]"), quoted text with
// escapes, UTF-8 case mapping, Unicode white space, code-point counts and byte-count cuts. Pure
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quirevo {

// Formats a list as its elements between square brackets, separated by spaces: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Formats a list of lists the same way, nesting brackets: "[[a b] [c]]".
std::string FormatList(const std::vector<std::vector<std::string>>& items);

// Returns a double-quoted, escaped form of the text: printable characters stay as they are,
// others become \n, \t, \xNN, \uNNNN or \UNNNNNNNN escapes (invalid bytes as \xNN).
std::string Quote(std::string_view text);

// Decodes one code point of UTF-8 at pos. Returns the code point and its byte length; an
// invalid sequence decodes as U+FFFD with length 1.
struct Rune {
  char32_t cp;
  int len;
};
Rune DecodeRune(std::string_view text, size_t pos);

// True when the text is well-formed UTF-8 (a literal U+FFFD is fine, an invalid byte is not).
bool IsWellFormedUTF8(std::string_view text);
void AppendRune(std::string& out, char32_t cp);

// Simple (one-to-one) Unicode case mapping of every code point; invalid bytes are kept.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Lower-cases like ToLower into out and returns true, or returns false (out untouched) when
// lower-casing would change nothing, so callers can keep using the text itself.
bool LowerIfChanged(std::string_view text, std::string& out);

// True for the Unicode White_Space characters (ASCII blanks, NEL, NBSP, U+3000 and the rest).
bool IsSpace(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// Removes leading and trailing code points for which strip(cp) is true (invalid bytes stay).
std::string_view TrimRunes(std::string_view text, bool (*strip)(char32_t));

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view text);

// Counts code points; each invalid byte counts as one.
int64_t RuneCount(std::string_view text);

// Returns the first max_bytes bytes followed by "..." when the text is longer, else the text.
std::string CutBytes(std::string_view text, size_t max_bytes);

// Replaces every occurrence of from by to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Splits at every occurrence of sep (a text without sep gives one element).
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace quirevo
