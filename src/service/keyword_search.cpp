#include "service/keyword_search.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <re2/re2.h>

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

constexpr std::string_view kKeywordPrompt =
    "你是一个关键词提取助手。请从用户的问题中提取用于文档检索的关键词组。\n\n"
    "重要：如果用户的问题是在要求生成标题、总结、摘要、概括、命名（例如\"帮我起个标题\"、\"总结一下\"、"
    "\"概括要点\"），请直接输出\"NONE\"，不要提取任何关键词。\n\n"
    "要求：\n- 每行输出一组关键词，多个词用空格分隔（表示这些词必须同时出现在同一段落中）\n"
    "- 单个词必须3个字以上\n- 给出 3~10 组关键词\n- 只输出关键词，不要输出编号、标点和其他内容\n\n"
    "示例：\n牛奶 蛋糕\n合同 违约\n赔偿金额";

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
bool IsListMark(char32_t c) { return c == ' ' || c == '-' || c == 0x2022 || c == 0xB7 || c == '\t'; }

// Finds one lower-cased word in chunk texts, where possible without lower-casing the text:
//  - a word without letters of any cased script (digits, punctuation, CJK) is found in the text
//    as it is, since lower-casing cannot produce or change its characters;
//  - a word of ASCII alone is found by an ASCII case-insensitive search, unless the text holds
//    one of the two non-ASCII letters that lower-case to ASCII (U+0130, U+212A);
//  - any other word is found in the lower-cased text.
// The results are those of searching the lower-cased text every time.
class WordSearcher {
 public:
  enum class Mode { kRaw, kAsciiFold, kLowered };

  explicit WordSearcher(std::string word) : word_(std::move(word)), mode_(Classify(word_)) {
    for (auto& s : skip_) s = word_.size();
    for (size_t i = 0; i + 1 < word_.size(); ++i) {
      skip_[Fold(static_cast<unsigned char>(word_[i]))] = word_.size() - 1 - i;
    }
  }

  Mode mode() const { return mode_; }

  // Searches the text itself (modes kRaw and kAsciiFold).
  bool FoundInText(std::string_view text) const {
    if (word_.empty()) return true;
    if (mode_ == Mode::kRaw) {
      return memmem(text.data(), text.size(), word_.data(), word_.size()) != nullptr;
    }
    return FoldedSearch(text);
  }

  // Searches a lower-cased text.
  bool FoundInLowered(std::string_view lowered) const {
    return word_.empty() || memmem(lowered.data(), lowered.size(), word_.data(), word_.size()) != nullptr;
  }

 private:
  static unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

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

  bool MatchesAt(const unsigned char* t) const {
    for (size_t k = 0; k < word_.size(); ++k) {
      if (Fold(t[k]) != static_cast<unsigned char>(word_[k])) return false;
    }
    return true;
  }

  // Search comparing ASCII letters without regard to case: sixteen candidate positions at a
  // time where the first and last letters agree, each then compared in full.
  bool FoldedSearch(std::string_view text) const {
    const size_t m = word_.size();
    if (text.size() < m) return false;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    size_t at = 0;
#if defined(__SSE2__)
    auto letter = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    const auto first = static_cast<unsigned char>(word_.front());
    const auto last = static_cast<unsigned char>(word_.back());
    const __m128i first_v = _mm_set1_epi8(static_cast<char>(first));
    const __m128i last_v = _mm_set1_epi8(static_cast<char>(last));
    // OR-ing 0x20 folds capitals onto small letters; other bytes may pass as candidates too,
    // which the full comparison then rejects.
    const __m128i first_or = _mm_set1_epi8(letter(first) ? 0x20 : 0);
    const __m128i last_or = _mm_set1_epi8(letter(last) ? 0x20 : 0);
    for (; at + m - 1 + 16 <= text.size(); at += 16) {
      __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)), first_or);
      __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + m - 1)), last_or);
      auto bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_v), _mm_cmpeq_epi8(b, last_v))));
      while (bits != 0) {
        if (MatchesAt(t + at + static_cast<size_t>(__builtin_ctz(bits)))) return true;
        bits &= bits - 1;
      }
    }
#endif
    const auto* w = reinterpret_cast<const unsigned char*>(word_.data());
    while (at + m <= text.size()) {
      size_t k = m;
      while (k > 0 && Fold(t[at + k - 1]) == w[k - 1]) --k;
      if (k == 0) return true;
      at += skip_[Fold(t[at + m - 1])];
    }
    return false;
  }

  std::string word_;
  Mode mode_;
  std::array<size_t, 256> skip_{};
};

// True when the text holds a letter that lower-cases to an ASCII letter although it is not
// ASCII itself: U+0130 (to "i") or U+212A KELVIN SIGN (to "k").
bool HoldsFoldingToAscii(std::string_view text) {
  for (const char* p = text.data(); (p = static_cast<const char*>(
                                         memchr(p, 0xC4, static_cast<size_t>(text.data() + text.size() - p)))) != nullptr;
       ++p) {
    if (p + 1 < text.data() + text.size() && static_cast<unsigned char>(p[1]) == 0xB0) return true;
  }
  return memmem(text.data(), text.size(), "\xE2\x84\xAA", 3) != nullptr;
}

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
    Logf("[Keyword][Debug] 提取引号关键词: {} (runes={}, bytes={})", Quote(trimmed), runes,
         trimmed.size());
    if (runes > 5) groups.push_back({trimmed});
  }
  Logf("[Keyword][Debug] 引号关键词组: {}", FormatList(groups));
  return groups;
}

std::vector<KeywordGroup> extractKeywordsWithLLM(const Client& client, const std::string& query) {
  auto reply = client.ChatSimple(kKeywordPrompt, query);
  if (!reply) {
    Logf("[Keyword] LLM提取失败: {}", reply.error().message);
    return {};
  }
  Logf("[Keyword][Debug] LLM原始输出:\n{}", *reply);
  if (ToUpper(TrimSpace(*reply)) == "NONE") {
    LogLine("[Keyword][Debug] LLM判断为总结/标题意图, 跳过关键词检索");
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
      Logf("[Keyword][Debug] 跳过单词(太短): {} (bytes={})", Quote(fields[0]), fields[0].size());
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

std::vector<Chunk> KeywordSearchChunks(const DataPaths& paths, const Outline& outline,
                                       const std::vector<KeywordGroup>& groups) {
  SourceTexts texts(paths);
  std::vector<Chunk> found;
  size_t empty = 0;
  // Lower-case the words once and prepare a searcher for each, not once per chunk.
  std::vector<std::vector<WordSearcher>> searchers;
  for (const auto& group : groups) {
    auto& s = searchers.emplace_back();
    for (const auto& word : group) s.emplace_back(ToLower(word));
  }
  std::string lowered_buffer;
  for (const Chunk& c : outline.Chunks) {
    std::string_view text = readChunkText(texts, c);
    if (text.empty()) {
      ++empty;
      continue;
    }
    // The lower-cased text and the ASCII check are made only when a word needs them.
    std::optional<std::string_view> lowered;
    std::optional<bool> folds_to_ascii;
    auto found_in = [&](const WordSearcher& w) {
      if (w.mode() == WordSearcher::Mode::kRaw) return w.FoundInText(text);
      if (w.mode() == WordSearcher::Mode::kAsciiFold) {
        if (!folds_to_ascii) folds_to_ascii = HoldsFoldingToAscii(text);
        if (!*folds_to_ascii) return w.FoundInText(text);
      }
      if (!lowered) lowered = LowerIfChanged(text, lowered_buffer) ? std::string_view(lowered_buffer) : text;
      return w.FoundInLowered(*lowered);
    };
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!std::all_of(searchers[g].begin(), searchers[g].end(), found_in)) continue;
      found.push_back(c);
      Logf("[Keyword][Debug] 匹配 chunk={} file={} 组[{}]={} 内容预览={}", c.ID, BaseName(c.FilePath),
           g, FormatList(groups[g]), Quote(CutBytes(text, 30)));
      break;
    }
    if (found.size() > 20) {
      Logf("[Keyword][Debug] 结果超20, 截断取最后5个 (总扫描={}, 空内容={})", outline.Chunks.size(), empty);
      return std::vector<Chunk>(found.end() - 5, found.end());
    }
  }
  Logf("[Keyword][Debug] 扫描完成: 总chunks={}, 空内容={}, 匹配={}", outline.Chunks.size(), empty,
       found.size());
  return found;
}

std::vector<Chunk> RunKeywordSearch(const Client& client, const DataPaths& paths,
                                    const Outline& outline, const std::string& query) {
  Logf("[Keyword][Debug] 开始关键词检索, query={}", Quote(query));
  Logf("[Keyword][Debug] 大纲chunks数={}", outline.Chunks.size());
  std::vector<KeywordGroup> groups = extractQuotedKeywords(query);
  std::string source = "引号";
  if (groups.empty()) {
    groups = extractKeywordsWithLLM(client, query);
    source = "LLM";
  }
  if (groups.empty()) {
    LogLine("[Keyword][Debug] 无有效关键词组, 跳过");
    return {};
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    Logf("[Keyword][Debug] 关键词组[{}] ({}): {}", i, source, FormatList(groups[i]));
  }
  std::vector<Chunk> found = KeywordSearchChunks(paths, outline, groups);
  Logf("[Keyword] 检索结果: {} 个 chunks", found.size());
  for (const Chunk& c : found) {
    Logf("[Keyword][Debug] 结果 chunk={} file={} bytes={}-{}", c.ID, BaseName(c.FilePath),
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
      Logf("[Keyword][Debug] 合并去重 chunk={} file={} (与LLM重复)", c.ID, BaseName(c.FilePath));
      continue;
    }
    out.push_back(c);
    ++added;
    Logf("[Keyword][Debug] 合并新增 chunk={} file={} (关键词独有)", c.ID, BaseName(c.FilePath));
  }
  if (max_results < static_cast<int64_t>(out.size())) {
    out.resize(static_cast<size_t>(std::max<int64_t>(max_results, 0)));
  }
  Logf("[Keyword][Debug] 合并完成: LLM={}, Keyword={}, 新增={}, 去重={}, 最终={}", model_chunks.size(),
       keyword_chunks.size(), added, keyword_chunks.size() - added, out.size());
  return out;
}

}  // namespace quirevo
