#include "util/redact.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "util/thread_annotations.h"

namespace quirevo {
namespace {

constexpr size_t kMinSecretSize = 8;
// The longest form of one character: "\u002d".
constexpr size_t kLongestCharForm = 6;

// The registered secrets, longest first, and the bytes any of their forms can start with.
struct SecretSet {
  std::vector<std::string> list;
  std::array<bool, 256> starts{};
  size_t longest_form = 0;
};

// Copied on change and read without holding the lock for long: secrets are registered at
// start, every log line reads them.
struct Secrets {
  Mutex mutex;
  std::shared_ptr<const SecretSet> set GUARDED_BY(mutex) = std::make_shared<SecretSet>();
};

Secrets& TheSecrets() {
  static Secrets secrets;
  return secrets;
}

std::shared_ptr<const SecretSet> Current() {
  Secrets& s = TheSecrets();
  MutexLock lock(s.mutex);
  return s.set;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kNoEscape = -1;   // no escaped form starts here
constexpr int kCutEscape = -2;  // the text ends inside what may be an escaped form

// The value of the hex digits text[from, from + count); kCutEscape when the text ends first
// after digits only, kNoEscape at a byte that is not one.
int HexValue(std::string_view text, size_t from, size_t count) {
  int value = 0;
  for (size_t k = from; k < from + count; ++k) {
    if (k >= text.size()) return kCutEscape;
    int digit = HexDigit(text[k]);
    if (digit < 0) return kNoEscape;
    value = value * 16 + digit;
  }
  return value;
}

// The character written at i as "%XX", "\uXXXX" or a short JSON escape, with its length in len.
int EscapedChar(std::string_view text, size_t i, size_t& len) {
  if (text[i] == '%') {
    len = 3;
    return HexValue(text, i + 1, 2);
  }
  if (text[i] != '\\') return kNoEscape;
  if (i + 1 >= text.size()) return kCutEscape;
  len = 2;
  switch (text[i + 1]) {
    case 'u': len = 6; return HexValue(text, i + 2, 4);
    case '/': return '/';
    case '\\': return '\\';
    case '"': return '"';
    default: return kNoEscape;
  }
}

enum class Match { kNone, kFull, kPartial };

// Matches the secret at i, each of its characters plain or escaped; end is where a full match
// ends. kPartial: the text ends before the secret does, so far matching.
Match MatchAt(std::string_view text, size_t i, std::string_view secret, size_t& end) {
  size_t p = i;
  for (char c : secret) {
    if (p >= text.size()) return Match::kPartial;
    size_t len = 1;
    int escaped = EscapedChar(text, p, len);
    if (escaped == kCutEscape) return Match::kPartial;
    if (escaped == static_cast<unsigned char>(c)) {
      p += len;
    } else if (text[p] == c) {
      ++p;
    } else {
      return Match::kNone;
    }
  }
  end = p;
  return Match::kFull;
}

}  // namespace

void RegisterSecret(std::string secret) {
  // Masking a text of a few letters would mangle ordinary words in every line; a credential
  // that short protects nothing anyway.
  if (secret.size() < kMinSecretSize) return;
  Secrets& s = TheSecrets();
  MutexLock lock(s.mutex);
  const auto& list = s.set->list;
  if (std::find(list.begin(), list.end(), secret) != list.end()) return;
  auto next = std::make_shared<SecretSet>(*s.set);
  next->list.push_back(std::move(secret));
  // A secret that holds another is matched first, so no piece of it is left behind.
  std::sort(next->list.begin(), next->list.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& one : next->list) {
    next->starts[static_cast<unsigned char>(one[0])] = true;
  }
  next->starts['%'] = next->starts['\\'] = true;
  next->longest_form = next->list.front().size() * kLongestCharForm;
  s.set = std::move(next);
}

std::vector<SecretSpan> FindSecrets(std::string_view text) {
  auto set = Current();
  std::vector<SecretSpan> found;
  if (set->list.empty()) return found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!set->starts[static_cast<unsigned char>(text[i])]) continue;
    for (const std::string& secret : set->list) {
      size_t end = 0;
      if (MatchAt(text, i, secret, end) != Match::kFull) continue;
      found.push_back({i, end});
      i = end - 1;
      break;
    }
  }
  return found;
}

size_t SecretStartAtEnd(std::string_view text) {
  auto set = Current();
  if (set->list.empty() || text.empty()) return std::string_view::npos;
  size_t from = text.size() > set->longest_form ? text.size() - set->longest_form : 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (!set->starts[static_cast<unsigned char>(text[i])]) continue;
    for (const std::string& secret : set->list) {
      size_t end = 0;
      if (MatchAt(text, i, secret, end) == Match::kPartial) return i;
    }
  }
  return std::string_view::npos;
}

size_t LongestSecretForm() { return Current()->longest_form; }

std::optional<std::string> RedactIfNeeded(std::string_view text) {
  std::vector<SecretSpan> spans = FindSecrets(text);
  if (spans.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const SecretSpan& span : spans) {
    out.append(text.substr(from, span.begin - from)).append(kRedactedMask);
    from = span.end;
  }
  out.append(text.substr(from));
  return out;
}

std::string Redact(std::string_view text) {
  auto redacted = RedactIfNeeded(text);
  return redacted ? std::move(*redacted) : std::string(text);
}

std::string RedactAndCut(std::string_view text, size_t limit) {
  std::string out = Redact(text);
  if (out.size() <= limit) return out;
  out.resize(limit);
  if (size_t start = SecretStartAtEnd(out); start != std::string::npos) out.resize(start);
  return out;
}

}  // namespace quirevo
