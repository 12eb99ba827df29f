/*
 * Tests keyword search from the question to the merged result. Keyword groups come from long
 * quoted phrases or, without those, from the model's reply; a chunk matches a group when it holds
 * all of the group's words, and one matching group is enough. Most search tests write a file,
 * describe its chunks by byte ranges in an Outline and pass both to KeywordSearchChunks. The
 * matching tests also compare the search with allWordsMatch on lower-cased text, which serves as
 * the reference. Several tests check log lines, so changing their wording breaks them.
 */
#include "service/keyword_search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_upstream.h"
#include "log_capture.h"
#include "server_process.h"
#include "util/text.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

TEST(IsSummaryOrTitleQuery, FrontEndPhrases) {
  EXPECT_TRUE(
      IsSummaryOrTitleQuery("请总结一下对话内容：简要总结一下对话内容，用作后续的上下文提示"));
  EXPECT_TRUE(
      IsSummaryOrTitleQuery("PLEASE generate a four to FIVE word title summarizing our "
                            "conversation without any lead-in"));
  // The phrase counts anywhere in the text, here between other words, whereas an ordinary request
  // to summarize a contract must not.
  EXPECT_TRUE(IsSummaryOrTitleQuery("x 使用四到五个字直接返回这句话的简要主题 y"));
  EXPECT_FALSE(IsSummaryOrTitleQuery("总结一下这份合同"));
}

TEST(ExtractQuotedKeywords, LongPhrasesOnly) {
  testing::LogCapture log;
  auto groups =
      extractQuotedKeywords("看看\"违约金的计算方式\"和\" 违约责任 \"以及“违约金的计算方式”");
  // Three phrases are quoted and one is left. The second is trimmed to 4 characters and dropped as
  // too short, although it is logged, and the third repeats the first in curly quotes. The length
  // that counts is 8 characters here, not 24 bytes.
  EXPECT_EQ(groups, (std::vector<KeywordGroup>{{"违约金的计算方式"}}));
  EXPECT_TRUE(
      log.Contains("[Keyword][Debug] 提取引号关键词: \"违约金的计算方式\" (runes=8, bytes=24)"));
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 提取引号关键词: \"违约责任\" (runes=4, bytes=12)"));
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 引号关键词组: [[违约金的计算方式]]"));
}

TEST(ExtractKeywordsWithLLM, ParsesTheModelsLines) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.when_contains = "groups";
  // Numbering and bullets are stripped, and a line with nothing else gives no group. Lone words of
  // 6 and 7 bytes (合同, payment) are dropped while those of 8 and 12 (contract, 赔偿金额) stay, which
  // fits a limit in bytes rather than characters. Groups of two words stay however short they are,
  // such as "a b".
  reply.content = "1. 牛奶 蛋糕\n2、违约 责任\n- 赔偿金额\n合同\npayment\ncontract\n\n• · \n3) a b";
  up.AddReply(reply);
  ScriptedReply none;
  none.when_contains = "title";
  // This answer means that there are no keywords, and it must be recognized despite its case and
  // the spaces around it.
  none.content = "  none \n";
  up.AddReply(none);
  ScriptedReply many;
  many.when_contains = "many";
  // Fourteen groups of two words, so none is dropped for its length and only the limit of ten cuts
  // the list.
  for (int i = 0; i < 14; ++i) many.content += "词" + std::to_string(i) + " 组\n";
  up.AddReply(many);
  Client client(up.base_url(), "k", "m");

  EXPECT_EQ(extractKeywordsWithLLM(client, "groups"),
            (std::vector<KeywordGroup>{
                {"牛奶", "蛋糕"}, {"违约", "责任"}, {"赔偿金额"}, {"contract"}, {"a", "b"}}));
  EXPECT_TRUE(extractKeywordsWithLLM(client, "title").empty());
  EXPECT_EQ(extractKeywordsWithLLM(client, "many").size(), 10u);
  std::string system = up.Requests().at(0).Message("system");
  EXPECT_EQ(
      system.rfind("你是一个关键词提取助手。请从用户的问题中提取用于文档检索的关键词组。\n\n重要：",
                   0),
      0u);
  EXPECT_TRUE(system.ends_with("示例：\n牛奶 蛋糕\n合同 违约\n赔偿金额"));

  // The connection fails here, which must give an empty list and a log line rather than stop the
  // search.
  Client down("http://127.0.0.1:1", "k", "m");
  testing::LogCapture log;
  EXPECT_TRUE(extractKeywordsWithLLM(down, "x").empty());
  EXPECT_TRUE(log.Contains("[Keyword] LLM提取失败: send request: "));
}

// Each test gets its own folder and store. paths_ is built from dir_ and store_ from paths_, so
// the order of the members matters.
class KeywordSearchTest : public ::testing::Test {
 protected:
  KeywordSearchTest() : paths_(NewDataPaths(dir_.path() + "/data")) {}
  testing::TempDir dir_;
  DataPaths paths_;
  Store store_{paths_.DataDir};
};

TEST_F(KeywordSearchTest, MatchesAllWordsIgnoringCase) {
  std::string f =
      dir_.Write("a.md", "可以导出为pdf格式。其他内容在这里。还有很多很多的文字填充到结尾。");
  // The first 30 bytes hold both words (导出 at 6-12, pdf at 15-18), and the second range holds
  // neither. Replacing one word by an absent one must then leave no match.
  Outline outline{{{"chunk_001", f, "", 0, 30}, {"chunk_002", f, "", 30, 60}}};
  auto found = KeywordSearchChunks(store_, outline, {{"PDF", "导出"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, "chunk_001");
  EXPECT_TRUE(KeywordSearchChunks(store_, outline, {{"PDF", "缺失"}}).empty());
}

TEST_F(KeywordSearchTest, MatchesAsIfTheTextWereLowerCased) {
  struct Case {
    std::string text;
    KeywordGroup group;
    bool match;
  };
  // Lower-casing can shorten the text: U+0130 goes from two bytes to one and U+212A from three to
  // one. A final Σ becomes a plain σ, and ß is not expanded to ss.
  const Case cases[] = {
      {"The WARRANTY lasts", {"warranty", "LASTS"}, true},
      {"İstanbul office", {"istanbul"}, true},  // U+0130 lower-cases to "i"
      {"a 5 \u212A resistor", {"5 k"}, true},   // KELVIN SIGN lower-cases to "k"
      {"交付清单 and 条款", {"清单", "条款"}, true},
      {"ΣΊΣΥΦΟΣ", {"σίσυφοσ"}, true},
      {"Straße", {"STRASSE"}, false},
      {"no match here", {"warranty"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string f = dir_.Write("case.txt", c.text);
    Outline outline{{{"chunk_001", f, "", 0, static_cast<int64_t>(c.text.size())}}};
    EXPECT_EQ(KeywordSearchChunks(store_, outline, {c.group}).size(), c.match ? 1u : 0u);
    // The text is lowered by the caller, while the words are passed as they are; "LASTS" matches
    // only because allWordsMatch folds the words itself.
    std::string lowered = ToLower(c.text);
    EXPECT_EQ(allWordsMatch(lowered, c.group), c.match) << "the search disagrees with lower-casing";
  }
}

TEST_F(KeywordSearchTest, FindsWordsAtEveryPositionOfLongTexts) {
  // Long texts are searched 16 or 32 positions at a time by a pair of each word's bytes; every
  // offset, the very end included, must be found, and near misses ("@" and "[" fold like
  // letters in the first pass) must not. Texts holding U+0130 or U+212A anywhere must still
  // match as their lower-cased form does, and typographic punctuation (also led by E2) must
  // change nothing.
  const std::string fill = "…“x”";  // E2-led characters that lower-casing leaves alone
  // Steps of 9 from 0 to 135 give 16 start positions that differ modulo 16, so a word meets each
  // alignment within a 16-byte block once.
  for (size_t at = 0; at <= 140; at += 9) {
    auto write = [&](const std::string& text) {
      std::string f = dir_.Write("long.txt", text);
      return Outline{{{"chunk_001", f, "", 0, static_cast<int64_t>(text.size())}}};
    };
    // Checks the search against the reference and returns its result, so the caller can also
    // require the right answer; two equal but wrong results would otherwise pass.
    auto agrees = [&](const std::string& text, const KeywordGroup& group) {
      bool found = KeywordSearchChunks(store_, write(text), {group}).size() == 1;
      EXPECT_EQ(found, allWordsMatch(ToLower(text), group)) << "disagrees with lower-casing";
      return found;
    };
    for (const std::string& word : {std::string("WaRRanty"), std::string("[x]"), std::string("k"),
                                    std::string("交付清单"), std::string("abc-def-ghi")}) {
      SCOPED_TRACE(word + " at " + std::to_string(at));
      std::string text = std::string(at, '.') + word + std::string(140 - at, '-');
      EXPECT_TRUE(agrees(text, {ToLower(word)}));
      // Setting bit 0x20 turns "[" into "{", "]" into "}" and "@" into "`", so these bytes pass a
      // coarse case fold and need an exact comparison. The Chinese word differs only in its last
      // character.
      std::string miss = std::string(at, '.') + "{x}`K交付清汤" + std::string(140 - at, '-');
      EXPECT_FALSE(agrees(miss, {"[x]", "@k"}));
      EXPECT_FALSE(agrees(miss, {"交付清单"}));
    }
    SCOPED_TRACE("folding letters at " + std::to_string(at));
    std::string dotted = fill + std::string(at, '.') + "\u0130STANBUL" + std::string(140 - at, '.');
    EXPECT_TRUE(agrees(dotted, {"istanbul"}));
    // U+0130 must count as one "i", not two.
    EXPECT_FALSE(agrees(dotted, {"iistanbul"}));
    std::string kelvin = std::string(at, '.') + "5 \u212A" + fill + std::string(140 - at, '.');
    EXPECT_TRUE(agrees(kelvin, {"5 k"}));
    EXPECT_FALSE(agrees(kelvin, {"5 kk"}));
    // The special letter stands behind the word here: its presence elsewhere in the text must not
    // disturb an ordinary match.
    std::string before = "Kilo " + std::string(at, '.') + "\u0130" + std::string(140 - at, '.');
    EXPECT_TRUE(agrees(before, {"kilo"}));
  }
}

// Many chunks hold the common words; the few holding a rare word are the ones kept.
TEST_F(KeywordSearchTest, MoreThanTwentyKeepTheRarestFive) {
  struct RarityCase {
    const char* name;
    std::vector<int> rare_at;  // chunks that also hold the rare word
    std::vector<std::string> expected;
  };
  const RarityCase cases[] = {
      // Rarest first; the common rest follow in outline order.
      {"one rare chunk late in the folder",
       {122},
       {"chunk_122", "chunk_100", "chunk_101", "chunk_102", "chunk_103"}},
      {"two rare chunks",
       {103, 117},
       {"chunk_103", "chunk_117", "chunk_100", "chunk_101", "chunk_102"}},
      {"nothing rare: the first five",
       {},
       {"chunk_100", "chunk_101", "chunk_102", "chunk_103", "chunk_104"}},
  };
  for (const RarityCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    Outline outline;
    // 25 chunks, each holding "data frame", so more than twenty match and the selection applies.
    for (int i = 100; i < 125; ++i) {
      const bool rare = std::ranges::find(c.rare_at, i) != c.rare_at.end();
      std::string piece = "common data frame " + std::string(rare ? "quokka " : "") + "item " +
                          std::to_string(i) + ".";
      outline.Chunks.push_back({"chunk_" + std::to_string(i), "", "",
                                static_cast<int64_t>(text.size()),
                                static_cast<int64_t>(text.size() + piece.size())});
      text += piece;
    }
    // Keeps the end of the last chunk more than 10 bytes away from the end of the file; closer
    // than that, its text would be extended to the end, as ReadChunkTextTenByteRule shows.
    text += std::string(20, '-');
    std::string f = dir_.Write("many.txt", text);
    for (auto& chunk : outline.Chunks) chunk.FilePath = f;
    std::vector<std::string> ids;
    for (const Chunk& chunk : KeywordSearchChunks(store_, outline, {{"data", "frame"}, {"quokka"}}))
      ids.push_back(chunk.ID);
    EXPECT_EQ(ids, c.expected);
    // Exactly twenty matches are still returned in full; the cut to five begins above that.
    outline.Chunks.resize(20);
    EXPECT_EQ(KeywordSearchChunks(store_, outline, {{"data", "frame"}}).size(), 20u);
  }
}

TEST_F(KeywordSearchTest, ReadChunkTextTenByteRule) {
  std::string text = std::string(100, 'a');
  std::string f = dir_.Write("t.txt", text);
  SourceTexts texts(store_);
  // The range ends 5 bytes before the end of the 100-byte file, so the text runs on to the end and
  // has 50 bytes instead of 45. An end at 80 is 20 bytes away and stays as given.
  EXPECT_EQ(readChunkText(texts, {"c", f, "", 50, 95}).size(), 50u)
      << "ends within the last 10 bytes";
  EXPECT_EQ(readChunkText(texts, {"c", f, "", 50, 80}).size(), 30u);
  EXPECT_EQ(readChunkText(texts, {"c", f, "", 80, 80}), "");
  // A negative start gives an empty text, as do an empty range and a missing file.
  EXPECT_EQ(readChunkText(texts, {"c", f, "", -1, 20}), "");
  EXPECT_EQ(readChunkText(texts, {"c", dir_.path() + "/none.txt", "", 0, 5}), "");
}

TEST_F(KeywordSearchTest, QuotedPhrasesSkipTheModel) {
  FakeUpstream up;
  Client client(up.base_url(), "k", "m");
  std::string f = dir_.Write("q.txt", "关于违约金的计算方式的条款");
  Outline outline{{{"chunk_001", f, "", 0, 39}}};
  testing::LogCapture log;
  auto found = RunKeywordSearch(client, store_, outline, "\"违约金的计算方式\" 是什么");
  EXPECT_EQ(found.size(), 1u);
  // The quoted phrase is long enough to be used directly, so the model is not asked.
  EXPECT_EQ(up.RequestCount(), 0u);
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 关键词组[0] (引号): [违约金的计算方式]"));
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 结果 chunk=chunk_001 file=q.txt bytes=0-39"));

  // Without quotes the question goes to the model. Its NONE leaves no group, and the search
  // returns nothing instead of matching everything.
  ScriptedReply none;
  none.content = "NONE";
  up.SetDefault(none);
  EXPECT_TRUE(RunKeywordSearch(client, store_, outline, "总结").empty());
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 无有效关键词组, 跳过"));
}

TEST(MergeKeywordResults, ModelFirstThenKeywordsCut) {
  // b and b2 share an id but belong to different files.
  Chunk a{"chunk_001", "/a"}, b{"chunk_002", "/a"}, c{"chunk_003", "/a"}, b2{"chunk_002", "/b"};
  testing::LogCapture log;
  EXPECT_EQ(MergeKeywordResults({a, b}, {b, c}, 20), (std::vector<Chunk>{a, b, c}));
  EXPECT_TRUE(log.Contains("[Keyword][Debug] 合并完成: LLM=2, Keyword=2, 新增=1, 去重=1, 最终=3"));
  // The limit cuts from the end, so keyword finds are lost before the model's choices.
  EXPECT_EQ(MergeKeywordResults({a, b}, {b, c}, 2), (std::vector<Chunk>{a, b}));
  // Duplicates are recognized by id and file together, so both chunks stay.
  EXPECT_EQ(MergeKeywordResults({b}, {b2}, 20), (std::vector<Chunk>{b, b2}));
  EXPECT_TRUE(MergeKeywordResults({a}, {c}, 0).empty());
}

}  // namespace
}  // namespace quirevo
