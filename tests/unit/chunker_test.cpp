/*
 * Checks how a file is cut into chunks for the index, from parsing the model's rows up to
 * ProcessFile. Large texts are split into segments of lines, the model proposes line ranges for
 * each, and PlanChunks turns these into byte ranges that become chunks and smaller records. Small
 * texts become one chunk without asking for ranges. FakeUpstream stands in for the model and keeps
 * the requests it received, so tests can check prompts, call counts and concurrency. Line numbers
 * in rows and prompts start at 1 and include the end; segments count from 0 and exclude it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "log_capture.h"
#include "server_process.h"
#include "service/chunker_internal.h"
#include "store/filestore.h"
#include "util/md5.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

TEST(ParseLineChunkOutput, RowsAndSkippedLines) {
  // A row needs exactly four fields and an id beginning with lower-case "temp_". Here "1", "===
  // header" and "TEMP_1" fail on the id, and the rows with three, five or six fields fail on the
  // count. White space around the line and its numbers is ignored.
  auto rows = parseLineChunkOutput(
      "temp_1|摘要|3|7\n1|摘要|3|7\ntemp_1|摘要|3\nchunk_2|a|b|4|9\n  temp_2|摘要| 12行 | 15 \n"
      "=== header|x|1|2\nchunk_9|a|b|c|1|2\nTEMP_1|x|1|2\n\n");
  std::vector<lineChunk> want = {{"temp_1", "摘要", 3, 7}, {"temp_2", "摘要", 12, 15}};
  EXPECT_EQ(rows, want);
}

TEST(ParseLineNum, SignsDigitsAndFailures) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // After trimming, which includes the ideographic space U+3000, an optional sign and the leading
  // digits are read and the rest is dropped, so " 12行 " gives 12. A sign must touch its digits,
  // and a number too large for 64 bits fails instead of wrapping.
  const Case cases[] = {{" 12行 ", 12},
                        {"+3", 3},
                        {"-4x", -4},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"- 1", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"\u30007\u3000", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseLineNum(c.in);
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.want);
  }
}

TEST(NextChunkNum, HighestChunkNumberPlusOne) {
  EXPECT_EQ(nextChunkNum({}), 1);
  // The highest number wins wherever it stands: chunk_007 gives 8. Ids with another prefix, such
  // as temp_099, or without a number do not count.
  EXPECT_EQ(nextChunkNum({{"chunk_007"}, {"temp_099"}, {"chunk_x"}, {"chunk_003"}}), 8);
}

TEST(SplitSegments, LimitsAndSingleLongLines) {
  std::vector<std::string> store(6000, std::string(10, 'a'));
  // The views point into store, which therefore has to outlive them.
  std::vector<std::string_view> lines(store.begin(), store.end());
  auto segs = splitSegments(lines, 30720);
  ASSERT_GE(segs.size(), 2u);
  // Each line costs its 10 bytes plus a line feed. 2792 lines make 30712 bytes, and one more would
  // pass the limit of 30720.
  EXPECT_EQ(segs[0], (segment{0, 2792, 0}));
  EXPECT_EQ(segs[1].startLine, 2792);

  std::string big(40000, 'b');
  std::vector<std::string_view> mixed = {"short", big, "tail"};
  auto s2 = splitSegments(mixed, 30720);
  // A line longer than the limit is not cut; it closes the segment before it and forms one alone.
  std::vector<segment> want = {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}};
  EXPECT_EQ(s2, want);
  EXPECT_EQ(splitSegments({""}, 30720), (std::vector<segment>{{0, 1, 0}}));
}

TEST(ProcessSegment, ExactPromptsAndFallbackRow) {
  FakeUpstream up;
  ScriptedReply only_headers;
  // These lines hold no usable row, which makes processSegment fall back to a row of its own.
  only_headers.content = "=== none\n===";
  up.SetDefault(only_headers);
  Client client(up.base_url(), "k", "m");
  std::vector<std::string_view> lines = {"alpha", "beta\r", "", "gamma", "delta", "eps", "zeta"};
  auto r = processSegment(client, "/d/f.txt", lines, 1, 7, 3);
  EXPECT_EQ(r.index, 3);
  ASSERT_FALSE(r.err);
  std::vector<lineChunk> want = {{"temp_001", "beta\r  gamma delta eps", 2, 7}};
  EXPECT_EQ(r.chunks, want);
  auto req = up.Requests().at(0);
  EXPECT_EQ(
      req.Message("system"),
      "你是一个文本分片助手。请将提供的文本按语义逻辑拆分为 1~3 个片段。\n\n"
      "输出格式（每行一条，不要有其他内容）：\nchunk_id|片段摘要|起始行号|结束行号\n\n"
      "规则：\n1. 按语义完整性和逻辑进行拆分\n2. 每个片段应包含一个完整的概念或主题\n"
      "3. 摘要 30~150 字，准确概括片段内容\n4. 行号为原始文本中的实际行号\n"
      "5. chunk_id 格式为 temp_NNN（N从1递增）\n6. 注意：<content> 标签内的文本才是需要处理的内容");
  EXPECT_EQ(req.Message("user"),
            "文件路径：/d/f.txt\n\n<content>\n待处理文本（第 2 ~ 7 行）：\n"
            "2|beta\r\n3|\n4|gamma\n5|delta\n6|eps\n7|zeta\n\n</content>");

  // A failed call differs from a reply without rows: it returns the error and no chunks, and
  // leaves the fallback to the caller.
  ScriptedReply fail;
  fail.status = 500;
  fail.raw_body = "down";
  up.SetDefault(fail);
  auto e = processSegment(client, "/d/f.txt", lines, 0, 2, 0);
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err->message, "API error 500: down");
  EXPECT_TRUE(e.chunks.empty());
}

TEST(GenerateChunkSummary, CutsAt3000Bytes) {
  FakeUpstream up;
  Client client(up.base_url(), "k", "m");
  // One byte over the limit is enough to cut the text to 3000 bytes and append "...".
  ASSERT_TRUE(generateChunkSummary(client, "/f", std::string(3001, 'x')));
  EXPECT_EQ(up.Requests().at(0).Message("user"),
            "请用50-150字概括以下文件内容的核心要点，直接输出摘要，不要其他内容。\n\n文件：/"
            "f\n\n<content>\n" +
                std::string(3000, 'x') + "...\n</content>");
}

// A text of `lines` lines of `width` bytes each (line feed included).
std::string Lines(int lines, int width) {
  std::string out;
  // The letter changes from line to line and repeats after 26, so neighbouring lines differ. The
  // width must be at least 1, as one byte goes to the line feed.
  for (int i = 0; i < lines; ++i)
    out += std::string(static_cast<size_t>(width - 1), 'a' + i % 26) + "\n";
  return out;
}

TEST(ProcessLargeFile, RecordsFromRowsWithEdgesAndSplits) {
  FakeUpstream up;
  ScriptedReply rows;
  // Lines are 100 bytes; 320 lines make two segments (lines 1-307 and 308-320).
  rows.respond = [](const testing::ReceivedRequest& req) -> std::string {
    // Row requests and summary requests reach the same fake server, so the reply is chosen from
    // the request's content. Order of arrival would not do, since segments are processed in
    // parallel.
    if (testing::IsChunkSummaryRequest(req)) return "piece";
    auto [a, b] = testing::SegmentLines(req);
    if (a == 1) {
      return "temp_001|head|0|2\n"       // start line 0 reads as line 1
             "temp_002|empty|4|3\n"      // end one before start: no line, no chunk
             "temp_003|backwards|9|5\n"  // written backwards: lines 5 to 9
             "temp_004|long|10|209\n"    // 20000 bytes: three records
             "temp_005|next|210|307";    // 9800 bytes: two records
    }
    return "temp_001|rest|308|999";  // end beyond the last line
  };
  up.SetDefault(rows);
  Client client(up.base_url(), "k", "m");
  std::string text = Lines(320, 100);
  Store store("/nonexistent");
  IndexResult r = processLargeFileParallel(client, store, "/d/big.txt", text, Outline{});

  std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> got;
  for (const auto& m : r.metas) got.emplace_back(m.ID, m.StartByte, m.EndByte, m.Summary);
  std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> want = {
      {"chunk_001", 0, 200, "head"},        {"chunk_002", 400, 900, "backwards"},
      {"chunk_003", 900, 8900, "piece"},    {"chunk_004", 8900, 16900, "piece"},
      {"chunk_005", 16900, 20900, "piece"}, {"chunk_007", 20900, 28900, "piece"},
      {"chunk_008", 28900, 30700, "piece"}, {"chunk_010", 30700, 32000, "rest"},
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(r.chunks.size(), 5u);
  EXPECT_EQ(r.chunks[2].ID, "chunk_003");
  // The chunk keeps the full range of its row, although its first record ends at byte 8900.
  EXPECT_EQ(r.chunks[2].EndByte, 20900);
  EXPECT_EQ(r.chunks[3].ID, "chunk_007");
  const ChunkMeta& m = r.metas[0];
  EXPECT_EQ(m.Hash, Md5Hex(text.substr(0, 200)));
  EXPECT_EQ(m.Head30, HexEncode(text.substr(0, 30)));
  // The record ends at byte 200, so its last 30 bytes start at 170.
  EXPECT_EQ(m.Tail30, HexEncode(text.substr(170, 30)));
}

TEST(ProcessLargeFile, FailedSegmentsBecomeLineRangeChunks) {
  FakeUpstream up;
  ScriptedReply down;
  down.status = 503;
  up.SetDefault(down);
  Client client(up.base_url(), "k", "m");
  testing::LogCapture log;
  std::string text = Lines(400, 100) + "no final line feed";
  IndexResult r = processLargeFileParallel(client, Store("/x"), "/d/big.txt", text, Outline{});
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0].Summary, "第1~307行的内容");
  EXPECT_EQ(r.chunks[1].Summary, "第308~401行的内容");
  EXPECT_EQ(r.chunks[1].EndByte, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(log.Contains("segment 1 error: API error 503: "));
  EXPECT_TRUE(
      log.Contains("[processLargeFileParallel][Debug] big.txt: content_len=40018, lines=401, "
                   "calculated_end_offset=40018, diff=0"));
}

TEST(ProcessLargeFile, AtMostTwentySegmentCallsAtOnce) {
  FakeUpstream up;
  ScriptedReply slow = testing::IndexingReplies();
  // The delay keeps calls open long enough to overlap; without it the peak might never reach the
  // limit.
  slow.delay_ms = 150;
  up.SetDefault(slow);
  Client client(up.base_url(), "k", "m");
  std::string text = Lines(45 * 307, 100);  // 45 segments of 307 lines
  IndexResult r = processLargeFileParallel(client, Store("/x"), "/d/big.txt", text, Outline{});
  EXPECT_EQ(r.chunks.size(), 45u);
  // Equality checks both sides: no more than 20 calls run together, and the 45 segments do use all
  // 20 places.
  EXPECT_EQ(up.MaxInFlight(), 20);
}

// Rows of all segments become chunks in text order; rows that share a line are one chunk.
TEST(PlanChunks, MergesDuplicateAndOverlappingRowsAndBoundsTheCount) {
  std::string text = Lines(20, 10);  // lines 1-20 at bytes 10*(k-1)..10*k, then an empty line 21
  TextLines lines = SplitLines(text, 0, static_cast<int64_t>(text.size()));
  const std::vector<segment> two = {{0, 10, 0}, {10, 21, 1}};
  auto rows = [](std::vector<std::tuple<std::string, int64_t, int64_t>> list) {
    lineChunkResult r;
    for (auto& [summary, a, b] : list) r.chunks.push_back({"temp_001", summary, a, b});
    return r;
  };
  struct Case {
    const char* name;
    std::vector<lineChunkResult> results;
    std::vector<PlannedChunk> want;
  };
  std::vector<lineChunkResult> copies(2, rows({}));
  for (int i = 0; i < 2000; ++i) copies[0].chunks.push_back({"temp_001", "same", 1, 20});
  lineChunkResult failed;
  failed.err = Error{"API error 503: "};
  const Case cases[] = {
      {"2000 copies of one row", copies, {{"same", 0, 200}}},
      {"adjacent rows stay apart",
       {rows({{"a", 1, 5}, {"b", 6, 10}}), rows({{"c", 11, 20}})},
       {{"a", 0, 50}, {"b", 50, 100}, {"c", 100, 200}}},
      {"overlap and nesting merge under the first row's summary",
       {rows({{"a", 1, 6}, {"b", 4, 9}, {"inner", 2, 3}}), rows({{"c", 12, 15}, {"d", 15, 15}})},
       {{"a", 0, 90}, {"c", 110, 150}}},
      {"a row reaching into the next segment merges with its rows",
       {rows({{"wide", 3, 14}}), rows({{"x", 11, 12}, {"y", 16, 20}})},
       {{"wide", 20, 140}, {"y", 150, 200}}},
      {"reply order does not matter, text order does",
       {rows({{"late", 8, 9}, {"early", 1, 2}}), rows({})},
       {{"early", 0, 20}, {"late", 70, 90}}},
      {"rows without a line are dropped, clamped rows kept",
       {rows({{"empty", 4, 3}, {"before", -5, 0}, {"beyond", 19, 999}}), rows({})},
       {{"beyond", 180, 200}}},
      {"a row over the empty final line alone holds no text",
       {rows({{"a", 1, 20}}), rows({{"tail", 21, 21}})},
       {{"a", 0, 200}}},
      {"a failed segment is one chunk and absorbs rows reaching into it",
       {rows({{"a", 1, 12}}), failed},
       {{"a", 0, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanChunks(lines, two, c.results);
    EXPECT_EQ(got, c.want);
    // Planned chunks never share a line, so there cannot be more of them than lines, however many
    // rows a reply holds.
    EXPECT_LE(static_cast<int64_t>(got.size()), lines.count());
  }
}

// A reply repeating one row thousands of times for a 40 KB file gives one chunk and one summary
// call per 8000-byte piece, not thousands of each.
TEST(ProcessLargeFile, RepeatedRowsMakeOneChunkAndOneSummaryPerPiece) {
  FakeUpstream up;
  ScriptedReply repeat;
  repeat.respond = [](const testing::ReceivedRequest& req) -> std::string {
    if (testing::IsChunkSummaryRequest(req)) return "piece";
    std::string out;
    // Both segments return the full range 1 to 400, so 4000 identical rows reach the planner.
    for (int i = 0; i < 2000; ++i) out += "temp_001|all of it|1|400\n";
    return out;
  };
  up.SetDefault(repeat);
  Client client(up.base_url(), "k", "m");
  std::string text = Lines(400, 100);  // two segments
  IndexResult r = processLargeFileParallel(client, Store("/x"), "/d/big.txt", text, Outline{});
  ASSERT_EQ(r.chunks.size(), 1u);
  // 40000 bytes in pieces of 8000 make five records, and each needs one summary.
  EXPECT_EQ(r.metas.size(), 5u);
  int summaries = 0;
  for (const auto& req : up.Requests()) summaries += testing::IsChunkSummaryRequest(req) ? 1 : 0;
  EXPECT_EQ(summaries, 5);
}

TEST(ProcessSmallFile, OneChunkSplitIntoRecords) {
  FakeUpstream up;
  up.SetDefault(testing::IndexingReplies());
  Client client(up.base_url(), "k", "m");
  std::string text = Lines(76, 100) + std::string(1400, 'z');  // 9000 bytes, last LF at 7599
  IndexResult r = processSmallFile(client, Store("/x"), "/d/s.txt", text, Outline{});
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].ID, "chunk_001");
  EXPECT_EQ(r.chunks[0].EndByte, 9000);
  // The number is the length of the content the model was sent: 3000 bytes plus the three dots.
  EXPECT_EQ(r.chunks[0].Summary, "sum:3003");
  ASSERT_EQ(r.metas.size(), 2u);
  EXPECT_EQ(r.metas[0].ID, "chunk_002");
  // The cut falls just after the last line feed among bytes 7500 to 7999, here the one at 7599, so
  // that a record ends with a whole line.
  EXPECT_EQ(r.metas[0].EndByte, 7600);
  EXPECT_EQ(r.metas[1].ID, "chunk_003");
  EXPECT_EQ(r.metas[1].StartByte, 7600);
  EXPECT_EQ(r.metas[1].Summary, "sum:1400");

  // Without a line feed among bytes 7500 to 7999 the cut falls at byte 8000.
  std::string flat(9000, 'q');
  IndexResult f = processSmallFile(client, Store("/x"), "/d/f.txt", flat, Outline{});
  ASSERT_EQ(f.metas.size(), 2u);
  EXPECT_EQ(f.metas[0].EndByte, 8000);
}

TEST(ProcessSmallFile, FallbackSummaryAndEmptyText) {
  FakeUpstream up;
  ScriptedReply down;
  down.status = 500;
  up.SetDefault(down);
  Client client(up.base_url(), "k", "m");
  testing::LogCapture log;
  IndexResult r = processSmallFile(client, Store("/x"), "/d/s.txt", "a\r\nb", Outline{});
  // Without a model summary the text itself is used, with the carriage return and the line feed
  // each turned into a space.
  EXPECT_EQ(r.chunks.at(0).Summary, "a  b");
  EXPECT_TRUE(log.Contains("generate chunk summary for /d/s.txt: API error 500: "));
  IndexResult empty = processSmallFile(client, Store("/x"), "/d/e.txt", "", Outline{});
  // An empty text still yields one record, from 0 to 0, so the file remains present in the result.
  ASSERT_EQ(empty.metas.size(), 1u);
  EXPECT_EQ(empty.metas[0].EndByte, 0);
  EXPECT_EQ(empty.metas[0].Head30, "");
  EXPECT_EQ(empty.metas[0].Hash, Md5Hex(""));
}

// Gives each ProcessFile test a fake model, a temporary folder for input files and a store in a
// data subfolder of it. Members are initialised in the order declared, so up_ must stay before
// client_, dir_ before paths_, and paths_ before store_, because each later one is built from the
// earlier.
class ProcessFileTest : public ::testing::Test {
 protected:
  ProcessFileTest()
      : client_(up_.base_url(), "k", "m"), paths_(NewDataPaths(dir_.path() + "/data")) {
    up_.SetDefault(testing::IndexingReplies());
  }
  FakeUpstream up_;
  Client client_;
  testing::TempDir dir_;
  DataPaths paths_;
  Store store_{paths_.DataDir};
};

TEST_F(ProcessFileTest, ThresholdAndSourceCopies) {
  // The file is exactly 100 bytes. A limit of 100 sends it down the large path and 101 down the
  // small one, so a file as big as the limit already counts as large. Its final line feed opens an
  // empty second line, hence "seg 1-2".
  std::string at = dir_.Write("at.txt", std::string(99, 'x') + "\n");
  auto large = ProcessFile(client_, store_, at, "markitdown", 100, Outline{});
  ASSERT_TRUE(large);
  EXPECT_EQ(large->chunks.at(0).Summary, "seg 1-2");
  auto small = ProcessFile(client_, store_, at, "markitdown", 101, Outline{});
  EXPECT_EQ(small->chunks.at(0).Summary, "sum:100");
  // A .txt file gets no source copy in the store, whereas the .tex file below does.
  EXPECT_FALSE(PathExists(paths_.GetFileSourcePath(at)));
  std::string odd = dir_.Write("notes.tex", "\\section{text}");
  ASSERT_TRUE(ProcessFile(client_, store_, odd, "markitdown", 15360, Outline{}));
  EXPECT_EQ(ReadWholeFile(paths_.GetFileSourcePath(odd)).value(), "\\section{text}");
}

TEST_F(ProcessFileTest, SkipsFilesAlreadyInTheOutline) {
  std::string f = dir_.Write("a.md", "x");
  // The outline already lists this path, so the call succeeds with no records and without asking
  // the model.
  Outline outline{{{"chunk_001", f, "s", 0, 1}}};
  auto r = ProcessFile(client_, store_, f, "markitdown", 15360, outline);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->metas.empty());
  EXPECT_EQ(up_.RequestCount(), 0u);
}

TEST_F(ProcessFileTest, FailuresNameTheirCause) {
  std::string doc = dir_.Write("r.docx", "not really");
  auto missing = ProcessFile(client_, store_, doc, dir_.path() + "/no-converter", 15360, Outline{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message.rfind("convert " + doc + ": markitdown failed for " + doc + ": ", 0),
      0u)
      << missing.error().message;
  // The conversion fails before anything is stored, so not even the file's directory exists.
  EXPECT_FALSE(std::filesystem::exists(paths_.GetFileDir(doc)));

  // A converter that succeeds with nothing but white space (a scan without a text layer) gives
  // no chunk and stores nothing.
  std::string blank = dir_.Write("blank-converter", "#!/bin/sh\nprintf ' \\n\\f\\n\\f'\n");
  ::chmod(blank.c_str(), 0755);
  std::string scan = dir_.Write("scan.pdf", "%PDF-1.4 pages without text");
  auto empty = ProcessFile(client_, store_, scan, blank, 15360, Outline{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "convert " + scan + ": no text could be extracted");
  EXPECT_FALSE(std::filesystem::exists(paths_.GetFileDir(scan)));

  auto gone = ProcessFile(client_, store_, dir_.path() + "/gone.txt", "m", 15360, Outline{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message.rfind("stat file " + dir_.path() + "/gone.txt: ", 0), 0u);

  // Devices are refused by file type before any reading, since /dev/zero would never end.
  for (const char* special : {"/dev/zero", "/dev/null"}) {
    auto dev = ProcessFile(client_, store_, special, "m", 15360, Outline{});
    ASSERT_FALSE(dev) << special;
    EXPECT_EQ(dev.error().message, std::string("stat file ") + special + ": not a regular file");
  }
  // None of the failures above may cost a model call.
  EXPECT_EQ(up_.RequestCount(), 0u);
}

}  // namespace
}  // namespace quirevo
