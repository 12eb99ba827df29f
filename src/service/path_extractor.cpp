#include "service/path_extractor.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

// Matched on bytes: a reference runs on until one of the five ASCII blanks that \s names, so
// byte-wise matching gives the same references as code-point matching and never fails on text
// that is not valid UTF-8.
const RE2& ReferencePattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(@((?:[A-Za-z]:[\\/]|[.]{0,2}[\\/])\S+|\S+[\\/]\S+))", options);
  }();
  return pattern;
}

constexpr std::string_view kAllMarker = "@all";
constexpr std::string_view kAllMarkerChinese = "@全部";

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "@all" stands on its own unless it is part of a word or an address: "x@allmail.com",
// "foo@allbar" and "@all/docs" are left as they are. "@全部" is written inside Chinese text
// without blanks, so it counts wherever it appears.
bool StandsAlone(std::string_view text, size_t at, size_t len) {
  if (at > 0) {
    char before = text[at - 1];
    if (IsAsciiAlnum(before) || std::string_view("._%+-").find(before) != std::string_view::npos) {
      return false;
    }
  }
  size_t end = at + len;
  if (end == text.size()) return true;
  char after = text[end];
  if (IsAsciiAlnum(after) || std::string_view("_-/\\@:").find(after) != std::string_view::npos) {
    return false;
  }
  // A full stop ends a sentence, unless a name goes on after it ("@all.com").
  return !(after == '.' && end + 1 < text.size() && IsAsciiAlnum(text[end + 1]));
}

// The byte spans of the whole-library markers, in text order.
std::vector<std::pair<size_t, size_t>> FindMarkers(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at)) {
    std::string_view rest = text.substr(at);
    if (rest.starts_with(kAllMarkerChinese)) {
      spans.emplace_back(at, kAllMarkerChinese.size());
      at += kAllMarkerChinese.size();
    } else if (rest.starts_with(kAllMarker) && StandsAlone(text, at, kAllMarker.size())) {
      spans.emplace_back(at, kAllMarker.size());
      at += kAllMarker.size();
    } else {
      ++at;
    }
  }
  return spans;
}

std::string RemoveSpans(std::string_view text,
                        const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [at, len] : spans) {
    out.append(text.substr(from, at - from));
    from = at + len;
  }
  out.append(text.substr(from));
  return out;
}

// Full-width punctuation that Chinese and Japanese text puts right after a word: the CJK
// symbols and punctuation block, the full-width forms of ASCII punctuation, curly quotes,
// the ellipsis and the em dash.
bool IsFullWidthPunctuation(char32_t cp) {
  return (cp >= 0x3001 && cp <= 0x303F) || (cp >= 0xFF01 && cp <= 0xFF0F) ||
         (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
         (cp >= 0xFF5B && cp <= 0xFF65) || cp == 0x2018 || cp == 0x2019 || cp == 0x201C ||
         cp == 0x201D || cp == 0x2026 || cp == 0x2014;
}

bool Exists(std::string_view reference) {
  auto abs = AbsolutePath(ExpandHome(reference));
  struct stat st {};
  return abs && ::stat(abs->c_str(), &st) == 0;
}

// Trying a prefix of a reference costs a pass over it and a stat, and a message can be written
// to hold thousands of candidates per reference. A prefix is tried only where it could name a
// file (its last name fits in a file name), and within what the whole text may spend: its own
// length and an allowance, counted in bytes of the prefixes tried with a floor per try. The
// tries of ordinary messages always fit; no message makes the search quadratic.
class PrefixTries {
 public:
  explicit PrefixTries(size_t text_size) : left_(text_size + kAllowance) {}

  bool Take(size_t prefix_size) {
    size_t cost = std::max(prefix_size, kFloor);
    if (cost > left_) return false;
    left_ -= cost;
    return true;
  }

 private:
  static constexpr size_t kAllowance = size_t{64} * 1024;
  static constexpr size_t kFloor = 256;
  size_t left_;
};

// ASCII punctuation that ends a sentence or closes a bracket or quote right after a path:
// "What is in @/docs/spec.pdf?", "(@/docs/x.pdf).", "@a.pdf, @b.pdf".
bool IsAsciiSentencePunctuation(char c) {
  return std::string_view("?!,.;:)]}'\"").find(c) != std::string_view::npos;
}

// Where the run of ASCII sentence punctuation at the end of a reference begins. Sentences end
// in a few such characters ("?\")." at most); a longer run is looked at only in its last ones.
size_t TrailingPunctuationStart(std::string_view ref) {
  constexpr size_t kLongestRun = 8;
  size_t at = ref.size();
  while (at > 0 && ref.size() - at < kLongestRun && IsAsciiSentencePunctuation(ref[at - 1])) --at;
  return at;
}

// How much of a matched reference names the file: all of it when it exists as written or holds
// no punctuation it could end before; else the longest prefix that exists, is a reference by
// itself and ends right before full-width punctuation or inside the ASCII punctuation at its end.
// When none exists, the reference ends before its trailing ASCII punctuation (reported as not
// found), which stays with the sentence.
size_t ReferenceLength(std::string_view ref, PrefixTries& tries) {
  std::vector<size_t> cuts;
  size_t limit = std::min(ref.size(), static_cast<size_t>(PATH_MAX));
  size_t name_start = 0;
  for (size_t i = 0; i < limit;) {
    Rune r = DecodeRune(ref, i);
    if (i > 0 && IsFullWidthPunctuation(r.cp) && i - name_start <= NAME_MAX) cuts.push_back(i);
    i += static_cast<size_t>(r.len);
    if (r.cp == '/' || r.cp == '\\') name_start = i;
  }
  size_t trailing = TrailingPunctuationStart(ref);
  // Cuts in ascending order: the full-width ones lie before the trailing run.
  std::erase_if(cuts, [&](size_t c) { return c >= trailing; });
  for (size_t c = std::max<size_t>(trailing, 1); c < ref.size(); ++c) cuts.push_back(c);
  if (cuts.empty() || Exists(ref)) return ref.size();
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    if (!tries.Take(*it)) continue;
    std::string_view prefix = ref.substr(0, *it);
    if (RE2::FullMatch("@" + std::string(prefix), ReferencePattern()) && Exists(prefix)) {
      return *it;
    }
  }
  bool still_reference =
      trailing > 0 && trailing < ref.size() &&
      RE2::FullMatch("@" + std::string(ref.substr(0, trailing)), ReferencePattern());
  return still_reference ? trailing : ref.size();
}

// One reference found in a text: the span from its at-sign to its end, and the reference.
struct Found {
  size_t start;
  size_t end;
  std::string_view ref;
};

// Finds "@\"path with spaces\"" and "@'...'": a reference in quotes, closed on the same line.
// Linear over a text however many unclosed quotes it holds: once no closing quote of a kind
// follows a position on its line, none follows any later position of that line.
class QuotedReferences {
 public:
  explicit QuotedReferences(std::string_view text) : text_(text) {}

  std::optional<Found> Next(size_t from) {
    for (size_t at = text_.find('@', from); at != std::string_view::npos;
         at = text_.find('@', at + 1)) {
      if (at + 1 >= text_.size()) break;
      char quote = text_[at + 1];
      if (quote != '"' && quote != '\'') continue;
      size_t& unclosed = quote == '"' ? no_double_until_ : no_single_until_;
      if (at + 2 < unclosed) continue;
      size_t line_end = std::min(text_.find('\n', at + 2), text_.size());
      size_t close = text_.find(quote, at + 2);
      if (close == std::string_view::npos || close > line_end) {
        unclosed = line_end;
        continue;
      }
      if (close == at + 2) continue;  // "@\"\"" names nothing
      return Found{at, close + 1, text_.substr(at + 2, close - at - 2)};
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t no_double_until_ = 0;  // no closing '"' for an opening before this line end
  size_t no_single_until_ = 0;
};

// Calls on_found for each reference of the text (markers already removed), in text order.
template <typename OnFound>
void ScanReferences(std::string_view text, OnFound on_found) {
  re2::StringPiece input(text.data(), text.size());
  // Only the whole match is asked for: the reference is all of it after the at-sign, and a
  // match without groups runs on the fast automaton alone.
  re2::StringPiece match;
  size_t pos = 0;
  PrefixTries tries(text.size());
  QuotedReferences quoted(text);
  std::optional<Found> next_quoted = quoted.Next(0);
  while (pos < text.size()) {
    if (next_quoted && next_quoted->start < pos) next_quoted = quoted.Next(pos);
    // A reference written without quotes ends where a quoted one begins.
    size_t end = next_quoted ? next_quoted->start : text.size();
    if (pos < end && ReferencePattern().Match(input, pos, end, RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - text.data());
      std::string_view ref(match.data() + 1, match.size() - 1);
      ref = ref.substr(0, ReferenceLength(ref, tries));
      pos = start + 1 + ref.size();
      on_found(Found{start, pos, ref});
    } else if (next_quoted) {
      pos = next_quoted->end;
      on_found(*next_quoted);
    } else {
      break;
    }
  }
}

// What stands in the question for a reference: its file or folder name, so a question about
// two files still says which is which. A reference without a usable name stays as written.
std::string_view NameOfReference(std::string_view ref) {
  std::string_view trimmed = ref;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  size_t cut = trimmed.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name == "~") return ref;
  return name;
}

}  // namespace

std::string ExpandHome(std::string_view reference) {
  if (reference != "~" && !reference.starts_with("~/")) return std::string(reference);
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read-only after start
  if (home == nullptr || *home == '\0') return std::string(reference);
  return std::string(home) + std::string(reference.substr(1));
}

void CompileReferencePatterns() { (void)ReferencePattern(); }

ExtractedPaths ExtractPaths(std::string_view content) {
  ExtractedPaths out;
  auto markers = FindMarkers(content);
  out.has_all = !markers.empty();
  std::string text = RemoveSpans(content, markers);
  // Repeats are found through a set: a message of many short references stays linear.
  std::unordered_set<std::string_view> seen;
  ScanReferences(text, [&](const Found& f) {
    if (seen.insert(f.ref).second) out.refs.emplace_back(f.ref);
  });
  return out;
}

std::string CleanPaths(std::string_view content) {
  std::string text = RemoveSpans(content, FindMarkers(content));
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  ScanReferences(text, [&](const Found& f) {
    out.append(text, from, f.start - from);
    out.append(NameOfReference(f.ref));
    from = f.end;
  });
  out.append(text, from);
  return out;
}

ResolvedPath ResolvePath(std::string_view reference) {
  auto abs = AbsolutePath(ExpandHome(reference));
  if (!abs) return {"", false, "not found"};
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {"", false, "not found"};
    return {"", false, std::string("not readable: ") + ErrnoText(err)};
  }
  ResolvedPath out{*abs, S_ISDIR(st.st_mode), ""};
  // A file named through a link is the file it leads to: files are read without following a
  // final link, so the link is resolved here, where the user chose it.
  struct stat link {};
  if (!out.is_dir && ::lstat(abs->c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(abs->c_str(), real) != nullptr) out.path = real;
  }
  if (::access(abs->c_str(), out.is_dir ? (R_OK | X_OK) : R_OK) != 0) {
    out.problem = std::string("not readable: ") + ErrnoText(errno);
  }
  return out;
}

ChatMessage CleanMessage(const Message& message) {
  ChatMessage out{message.Role, CleanPaths(message.Content), message.RawContent, message.Extra};
  if (out.RawContent && out.RawContent->is_array()) {
    for (Json& part : *out.RawContent) {
      if (!part.is_object() || part.value("type", "") != "text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        *text = CleanPaths(text->get_ref<const std::string&>());
      }
    }
  }
  return out;
}

}  // namespace quirevo
