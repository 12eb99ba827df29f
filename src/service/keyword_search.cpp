#include "service/keyword_search.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "service/prompts.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

constexpr const char* kSummaryPhrases[] = {
    "使用四到五个字直接返回这句话的简要主题",
    "简要总结一下对话内容，用作后续的上下文提示",
    "Please generate a four to five word title summarizing our conversation without any lead-in",
    "Summarize the discussion briefly in 200 words or less to use as a prompt for future context.",
};

const RE2& QuotedPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    return RE2(R"re("([^"]+)")re", options);
  }();
  return pattern;
}

const RE2& NumberingPattern() {
  static const RE2 pattern(R"(^\d+[.、)\s]+)");
  return pattern;
}

// The marks a model puts around list items: space, hyphen-minus, bullet, middle dot, tab.
bool IsListMark(char32_t c) {
  return c == ' ' || c == '-' || c == 0x2022 || c == 0xB7 || c == '\t';
}

unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Whether the bytes at p begin U+0130 (C4 B0, lower-cased to "i") or U+212A KELVIN SIGN
// (E2 84 AA, to "k"): the two letters beyond ASCII that lower-case to ASCII letters.
bool FoldsToAsciiAt(const unsigned char* p, const unsigned char* end) {
  return (end - p >= 2 && p[0] == 0xC4 && p[1] == 0xB0) ||
         (end - p >= 3 && p[0] == 0xE2 && p[1] == 0x84 && p[2] == 0xAA);
}

enum class Search { kFound, kAbsent, kUnsure };

// Finds a byte string in a text by a pair of its bytes: every position where both bytes agree
// is a candidate (32 or 16 positions are tested at a time) and is then compared in full. With
// `fold`, ASCII capitals of the text match the word's small letters. With `watch`, the search
// gives up as kUnsure where the text holds U+0130 or U+212A, whose lower-cased forms it cannot
// see; a match found before that is still kFound.
class PairFinder {
 public:
  PairFinder(std::string word, bool fold) : word_(std::move(word)), fold_(fold) {
    // The pair is the two bytes of the word that are least common in documents, so that few
    // positions need the full comparison ("absent" is sought by its "b", not by "a" and "t").
    const size_t m = word_.size();
    auto rarer = [&](size_t x, size_t y) {
      return Commonness(static_cast<unsigned char>(word_[x])) <
             Commonness(static_cast<unsigned char>(word_[y]));
    };
    size_t a = 0;
    for (size_t k = 1; k < m; ++k) a = rarer(k, a) ? k : a;
    size_t b = m > 1 && a == 0 ? 1 : 0;
    for (size_t k = 0; k < m; ++k) b = k != a && rarer(k, b) ? k : b;
    first_ = std::min(a, b);
    second_ = std::max(a, b);
  }

  Search Find(std::string_view text, bool watch) const {
    const size_t m = word_.size();
    if (m == 0) return Search::kFound;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t at = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    std::optional<Search> vector_result;
    if (avx2) {
      vector_result = watch ? FindByScan<&ScanAvx2<true>, 32, true>(t, n, at)
                            : FindByScan<&ScanAvx2<false>, 32, false>(t, n, at);
    } else {
      vector_result = watch ? FindByScan<&ScanSse2<true>, 16, true>(t, n, at)
                            : FindByScan<&ScanSse2<false>, 16, false>(t, n, at);
    }
    if (vector_result) return *vector_result;
#endif
    for (; at < n; ++at) {
      if (at + m <= n && MatchesAt(t + at)) return Search::kFound;
      if (watch && FoldsToAsciiAt(t + at, t + n)) return Search::kUnsure;
    }
    return Search::kAbsent;
  }

 private:
  // A rough rank of how often a byte occurs in English and Chinese documents (higher: more
  // often). Capitals rank with their small letters, since folded searches compare those.
  static int Commonness(unsigned char c) {
    static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
    c = FoldAscii(c);
    if (c == ' ') return 255;
    if (size_t at = kLetters.find(static_cast<char>(c)); at != std::string_view::npos && c != 0) {
      return 250 - static_cast<int>(at) * 6;
    }
    if (c >= 0xE4 && c <= 0xE9) return 245;  // lead bytes of CJK characters
    if (c == '\n' || c == '.' || c == ',') return 190;
    if (c >= '0' && c <= '9') return 150;
    if (c >= 0x80 && c <= 0xBF) return 110;  // continuation bytes, each one of 64 values
    if (c >= 0xC0) return 130;
    return 100;  // other punctuation and control bytes
  }

  bool MatchesAt(const unsigned char* t) const {
    const auto* w = reinterpret_cast<const unsigned char*>(word_.data());
    if (!fold_) return std::memcmp(t, w, word_.size()) == 0;
    for (size_t k = 0; k < word_.size(); ++k) {
      if (FoldAscii(t[k]) != w[k]) return false;
    }
    return true;
  }

  // OR-ing 0x20 folds capitals onto small letters; other bytes may pass as candidates too,
  // which the full comparison then rejects.
  char OrMask(size_t k) const {
    auto c = static_cast<unsigned char>(word_[k]);
    return fold_ && c >= 'a' && c <= 'z' ? 0x20 : 0;
  }

#if defined(__x86_64__) && defined(__GNUC__)
  struct Pair {
    size_t first, second;
    char first_byte, second_byte, first_or, second_or;
  };

  // Candidate positions [at, at + width) are tested while the bytes they need lie inside the
  // text. At the first block with candidates (pair positions, and with kWatch positions of the
  // lead bytes C4 and E2) the scan stops with `at` at that block and returns their bits; else
  // it returns 0 with `at` at the first position not yet tested. The scans call nothing, so
  // their vectors stay in registers.
  template <bool kWatch>
  __attribute__((target("avx2"))) static uint64_t ScanAvx2(const unsigned char* t, size_t n,
                                                           size_t& at, const Pair& p) {
    const __m256i a_v = _mm256_set1_epi8(p.first_byte), b_v = _mm256_set1_epi8(p.second_byte);
    const __m256i a_or = _mm256_set1_epi8(p.first_or), b_or = _mm256_set1_epi8(p.second_or);
    const __m256i c4 = _mm256_set1_epi8('\xC4'), e2 = _mm256_set1_epi8('\xE2');
    size_t pos = at;
    for (; pos + p.second + 32 <= n; pos += 32) {
      __m256i a = _mm256_or_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + pos + p.first)), a_or);
      __m256i b = _mm256_or_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + pos + p.second)), b_or);
      __m256i hits = _mm256_and_si256(_mm256_cmpeq_epi8(a, a_v), _mm256_cmpeq_epi8(b, b_v));
      if constexpr (kWatch) {
        __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + pos));
        hits = _mm256_or_si256(
            hits, _mm256_or_si256(_mm256_cmpeq_epi8(raw, c4), _mm256_cmpeq_epi8(raw, e2)));
      }
      if (auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(hits)); bits != 0) {
        at = pos;
        return bits;
      }
    }
    at = pos;
    return 0;
  }

  template <bool kWatch>
  static uint64_t ScanSse2(const unsigned char* t, size_t n, size_t& at, const Pair& p) {
    const __m128i a_v = _mm_set1_epi8(p.first_byte), b_v = _mm_set1_epi8(p.second_byte);
    const __m128i a_or = _mm_set1_epi8(p.first_or), b_or = _mm_set1_epi8(p.second_or);
    const __m128i c4 = _mm_set1_epi8('\xC4'), e2 = _mm_set1_epi8('\xE2');
    size_t pos = at;
    for (; pos + p.second + 16 <= n; pos += 16) {
      __m128i a =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos + p.first)), a_or);
      __m128i b =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos + p.second)), b_or);
      __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(a, a_v), _mm_cmpeq_epi8(b, b_v));
      if constexpr (kWatch) {
        __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
        hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(raw, c4), _mm_cmpeq_epi8(raw, e2)));
      }
      if (auto bits = static_cast<uint32_t>(_mm_movemask_epi8(hits)); bits != 0) {
        at = pos;
        return bits;
      }
    }
    at = pos;
    return 0;
  }

  // Runs a scan and examines its candidates; returns no result when the scan reached the end
  // of what it can test, with `at` at the first position left for the caller.
  template <uint64_t (*Scan)(const unsigned char*, size_t, size_t&, const Pair&), size_t kWidth,
            bool kWatch>
  std::optional<Search> FindByScan(const unsigned char* t, size_t n, size_t& at) const {
    const Pair pair{first_,         second_,        word_[first_],
                    word_[second_], OrMask(first_), OrMask(second_)};
    for (;;) {
      uint64_t bits = Scan(t, n, at, pair);
      if (bits == 0) return std::nullopt;
      for (; bits != 0; bits &= bits - 1) {
        size_t p = at + static_cast<size_t>(__builtin_ctzll(bits));
        if (p + word_.size() <= n && MatchesAt(t + p)) return Search::kFound;
        if (kWatch && FoldsToAsciiAt(t + p, t + n)) return Search::kUnsure;
      }
      at += kWidth;
    }
  }
#endif

  std::string word_;
  bool fold_;
  size_t first_ = 0;
  size_t second_ = 0;
};

// Finds one lower-cased word in chunk texts, where possible without lower-casing the text:
//  - a word without letters of any cased script (digits, punctuation, CJK) is found in the text
//    as it is, since lower-casing cannot produce or change its characters;
//  - a word of ASCII alone is found by an ASCII case-insensitive search; only when the word
//    holds "i" or "k" and the text one of the two non-ASCII letters that lower-case to them
//    (U+0130, U+212A) is the lower-cased text searched instead;
//  - any other word is found in the lower-cased text.
// The results are those of searching the lower-cased text every time.
class WordSearcher {
 public:
  explicit WordSearcher(std::string word)
      : mode_(Classify(word)),
        watch_(mode_ == Mode::kAsciiFold && word.find_first_of("ik") != std::string::npos),
        // Folding capitals changes nothing in a lower-cased text, so one finder serves both.
        finder_(std::move(word), mode_ == Mode::kAsciiFold) {}

  // Searches the text itself where that gives the answer; kUnsure asks for FoundInLowered.
  Search FindInText(std::string_view text) const {
    return mode_ == Mode::kLowered ? Search::kUnsure : finder_.Find(text, watch_);
  }

  // Searches a lower-cased text.
  bool FoundInLowered(std::string_view lowered) const {
    return finder_.Find(lowered, false) == Search::kFound;
  }

 private:
  enum class Mode { kRaw, kAsciiFold, kLowered };

  static Mode Classify(std::string_view w) {
    bool ascii = true;
    bool caseless = true;
    for (size_t i = 0; i < w.size();) {
      auto b = static_cast<unsigned char>(w[i]);
      if (b < 0x80) {
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) caseless = false;
        ++i;
        continue;
      }
      ascii = false;
      // Three-byte characters of U+3000..U+9FFF (CJK, kana): no case in either direction.
      bool cjk = b >= 0xE3 && b <= 0xE9 && i + 2 < w.size() &&
                 (static_cast<unsigned char>(w[i + 1]) & 0xC0) == 0x80 &&
                 (static_cast<unsigned char>(w[i + 2]) & 0xC0) == 0x80;
      if (!cjk) return Mode::kLowered;
      i += 3;
    }
    if (caseless) return Mode::kRaw;
    return ascii ? Mode::kAsciiFold : Mode::kLowered;
  }

  Mode mode_;
  bool watch_;  // whether U+0130 or U+212A in a text can change this word's result
  PairFinder finder_;
};

}  // namespace

bool IsSummaryOrTitleQuery(const std::string& query) {
  std::string lowered = ToLower(query);
  for (const char* phrase : kSummaryPhrases) {
    if (lowered.find(ToLower(phrase)) != std::string::npos) return true;
  }
  return false;
}

std::vector<KeywordGroup> extractQuotedKeywords(const std::string& query) {
  std::vector<KeywordGroup> groups;
  re2::StringPiece input(query);
  std::string phrase;
  while (RE2::FindAndConsume(&input, QuotedPattern(), &phrase)) {
    std::string trimmed(TrimSpace(phrase));
    int64_t runes = RuneCount(trimmed);
    Debugf("[Keyword][Debug] 提取引号关键词: {} (runes={}, bytes={})", Quote(trimmed), runes,
           trimmed.size());
    if (runes > 5) groups.push_back({trimmed});
  }
  Debugf("[Keyword][Debug] 引号关键词组: {}", FormatList(groups));
  return groups;
}

std::vector<KeywordGroup> extractKeywordsWithLLM(const Client& client, const std::string& query) {
  auto reply = client.ChatSimple(kKeywordPrompt, query);
  if (!reply) {
    Logf("[Keyword] LLM提取失败: {}", reply.error().message);
    return {};
  }
  Debugf("[Keyword][Debug] LLM原始输出:\n{}", *reply);
  if (ToUpper(TrimSpace(*reply)) == "NONE") {
    LogDebugLine("[Keyword][Debug] LLM判断为总结/标题意图, 跳过关键词检索");
    return {};
  }
  std::vector<KeywordGroup> groups;
  for (std::string_view raw : Split(*reply, '\n')) {
    std::string line(TrimSpace(raw));
    if (line.empty()) continue;
    RE2::Replace(&line, NumberingPattern(), "");
    line = std::string(TrimRunes(line, IsListMark));
    if (line.empty()) continue;
    std::vector<std::string> fields = Fields(line);
    if (fields.size() == 1 && fields[0].size() <= 7) {
      Debugf("[Keyword][Debug] 跳过单词(太短): {} (bytes={})", Quote(fields[0]), fields[0].size());
      continue;
    }
    if (fields.empty()) continue;
    groups.push_back(std::move(fields));
  }
  if (groups.size() > 10) groups.resize(10);
  return groups;
}

bool allWordsMatch(std::string_view lowered_text, const KeywordGroup& group) {
  for (const std::string& word : group) {
    if (lowered_text.find(ToLower(word)) == std::string::npos) return false;
  }
  return true;
}

std::string_view readChunkText(SourceTexts& texts, const Chunk& chunk) {
  const auto& text = texts.Get(chunk.FilePath);
  if (!text) return "";
  const int64_t length = static_cast<int64_t>(text->size());
  int64_t end = chunk.EndByte;
  if (end > length - 10) end = length;
  if (chunk.StartByte >= 0 && chunk.StartByte < end) {
    return std::string_view(*text).substr(static_cast<size_t>(chunk.StartByte),
                                          static_cast<size_t>(end - chunk.StartByte));
  }
  return {};
}

namespace {

// Tells which keyword group a chunk's text holds every word of. The words are lower-cased and
// given a searcher once, not once per chunk, and a text is lower-cased only when a word needs it.
class GroupMatcher {
 public:
  explicit GroupMatcher(const std::vector<KeywordGroup>& groups) {
    for (const auto& group : groups) {
      auto& s = searchers_.emplace_back();
      for (const auto& word : group) s.emplace_back(ToLower(word));
    }
  }

  // The groups whose every word is in the text, in group order.
  std::vector<size_t> Matches(std::string_view text) {
    std::optional<std::string_view> lowered;
    auto found_in = [&](const WordSearcher& w) {
      if (Search in_text = w.FindInText(text); in_text != Search::kUnsure)
        return in_text == Search::kFound;
      if (!lowered)
        lowered = LowerIfChanged(text, lowered_buffer_) ? std::string_view(lowered_buffer_) : text;
      return w.FoundInLowered(*lowered);
    };
    std::vector<size_t> matched;
    for (size_t g = 0; g < searchers_.size(); ++g) {
      if (std::all_of(searchers_[g].begin(), searchers_[g].end(), found_in)) matched.push_back(g);
    }
    return matched;
  }

 private:
  std::vector<std::vector<WordSearcher>> searchers_;
  std::string lowered_buffer_;
};

}  // namespace

namespace {

constexpr size_t kKeepAllUpTo = 20;  // more matches than this keep only the rarest few
constexpr size_t kKeptWhenMany = 5;

// A chunk that matched, with the groups it matched.
struct KeywordHit {
  Chunk chunk;
  std::vector<size_t> groups;
};

// The kKeptWhenMany hits whose groups are rarest among the hits, rarest first: each group
// weighs log((hits + 1) / hits matching it), a hit the sum over its groups, so one chunk holding
// a word that few others hold outranks any number holding words they all hold. Equal weights
// keep outline order.
std::vector<Chunk> RarestHits(const std::vector<KeywordHit>& hits, size_t group_count) {
  std::vector<size_t> holders(group_count, 0);
  for (const KeywordHit& h : hits) {
    for (size_t g : h.groups) ++holders[g];
  }
  std::vector<double> weight(group_count, 0);
  for (size_t g = 0; g < group_count; ++g) {
    if (holders[g] > 0) {
      weight[g] = std::log(static_cast<double>(hits.size() + 1) / static_cast<double>(holders[g]));
    }
  }
  std::vector<std::pair<double, size_t>> ranked;  // weight, position among the hits
  ranked.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    double sum = 0;
    for (size_t g : hits[i].groups) sum += weight[g];
    ranked.emplace_back(sum, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Chunk> kept;
  kept.reserve(kKeptWhenMany);
  for (size_t i = 0; i < kKeptWhenMany && i < ranked.size(); ++i) {
    kept.push_back(hits[ranked[i].second].chunk);
  }
  return kept;
}

}  // namespace

std::vector<Chunk> KeywordSearchChunks(const Store& store, const Outline& outline,
                                       const std::vector<KeywordGroup>& groups) {
  SourceTexts texts(store);
  GroupMatcher matcher(groups);
  std::vector<KeywordHit> hits;
  size_t empty = 0;
  for (const Chunk& c : outline.Chunks) {
    std::string_view text = readChunkText(texts, c);
    if (text.empty()) {
      ++empty;
      continue;
    }
    std::vector<size_t> matched = matcher.Matches(text);
    if (matched.empty()) continue;
    Debugf("[Keyword][Debug] 匹配 chunk={} file={} 组[{}]={} 内容预览={}", c.ID,
           BaseName(c.FilePath), matched.front(), FormatList(groups[matched.front()]),
           Quote(CutBytes(text, 30)));
    hits.push_back({c, std::move(matched)});
  }
  if (hits.size() > kKeepAllUpTo) {
    Debugf("[Keyword][Debug] 结果超20, 按稀有度取5个 (总扫描={}, 空内容={}, 匹配={})",
           outline.Chunks.size(), empty, hits.size());
    return RarestHits(hits, groups.size());
  }
  Debugf("[Keyword][Debug] 扫描完成: 总chunks={}, 空内容={}, 匹配={}", outline.Chunks.size(), empty,
         hits.size());
  std::vector<Chunk> found;
  found.reserve(hits.size());
  for (KeywordHit& h : hits) found.push_back(std::move(h.chunk));
  return found;
}

std::vector<Chunk> RunKeywordSearch(const Client& client, const Store& store,
                                    const Outline& outline, const std::string& query) {
  Debugf("[Keyword][Debug] 开始关键词检索, query={}", Quote(query));
  Debugf("[Keyword][Debug] 大纲chunks数={}", outline.Chunks.size());
  std::vector<KeywordGroup> groups = extractQuotedKeywords(query);
  std::string source = "引号";
  if (groups.empty()) {
    groups = extractKeywordsWithLLM(client, query);
    source = "LLM";
  }
  if (groups.empty()) {
    LogDebugLine("[Keyword][Debug] 无有效关键词组, 跳过");
    return {};
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    Debugf("[Keyword][Debug] 关键词组[{}] ({}): {}", i, source, FormatList(groups[i]));
  }
  std::vector<Chunk> found = KeywordSearchChunks(store, outline, groups);
  Logf("[Keyword] 检索结果: {} 个 chunks", found.size());
  for (const Chunk& c : found) {
    Debugf("[Keyword][Debug] 结果 chunk={} file={} bytes={}-{}", c.ID, BaseName(c.FilePath),
           c.StartByte, c.EndByte);
  }
  return found;
}

std::vector<Chunk> MergeKeywordResults(const std::vector<Chunk>& model_chunks,
                                       const std::vector<Chunk>& keyword_chunks,
                                       int64_t max_results) {
  std::vector<Chunk> out;
  std::set<std::string> keys;
  auto key = [](const Chunk& c) { return c.FilePath + ":" + c.ID; };
  for (const Chunk& c : model_chunks) {
    if (keys.insert(key(c)).second) out.push_back(c);
  }
  size_t added = 0;
  for (const Chunk& c : keyword_chunks) {
    if (!keys.insert(key(c)).second) {
      Debugf("[Keyword][Debug] 合并去重 chunk={} file={} (与LLM重复)", c.ID, BaseName(c.FilePath));
      continue;
    }
    out.push_back(c);
    ++added;
    Debugf("[Keyword][Debug] 合并新增 chunk={} file={} (关键词独有)", c.ID, BaseName(c.FilePath));
  }
  if (max_results < static_cast<int64_t>(out.size())) {
    out.resize(static_cast<size_t>(std::max<int64_t>(max_results, 0)));
  }
  Debugf("[Keyword][Debug] 合并完成: LLM={}, Keyword={}, 新增={}, 去重={}, 最终={}",
         model_chunks.size(), keyword_chunks.size(), added, keyword_chunks.size() - added,
         out.size());
  return out;
}

}  // namespace quirevo
