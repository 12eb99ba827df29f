/*
 * Checks how an incremental update carries stored chunk records over to a changed file. Index
 * writes a file together with records that match it, a test then overwrites the file, and Update
 * runs IncrementalUpdateFile and returns id, byte range and summary of each resulting record. The
 * summary shows where a record came from: "old N" was kept, "sum:N" was summarized anew over N
 * bytes, and "seg" was segmented anew by the fake model. The last two tests call the helpers for
 * renumbering ids and for finding where old text continues.
 */
#include "service/incremental.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "log_capture.h"
#include "server_process.h"
#include "service/incremental_internal.h"
#include "store/filestore.h"
#include "store/global_index.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;

// Five records of 100 bytes each: "aaa...\n", "bbb...\n", ...
std::string Record(char c) { return std::string(99, c) + "\n"; }

// Gives each test its own fake model, temporary folder and store. Index has to come before the
// file is changed, because it overwrites the file with the text its records describe.
class IncrementalTest : public ::testing::Test {
 protected:
  IncrementalTest()
      : client_(up_.base_url(), "k", "m"), paths_(NewDataPaths(dir_.path() + "/data")) {
    up_.SetDefault(testing::IndexingReplies());
  }

  // Stores records for consecutive 100-byte pieces of text and writes the file.
  std::string Index(const std::string& text, const std::string& name = "f.txt") {
    std::string path = dir_.Write(name, text);
    ChunksFile doc{path, {}};
    // A text of 250 bytes gives the ranges 0-100, 100-200 and 200-250; an empty text gives no
    // records.
    for (size_t i = 0; i * 100 < text.size(); ++i) {
      int64_t s = static_cast<int64_t>(i * 100);
      int64_t e = std::min<int64_t>(s + 100, static_cast<int64_t>(text.size()));
      doc.Chunks.push_back(MakeMeta(ChunkID(static_cast<int64_t>(i) + 1), s, e,
                                    text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)),
                                    "old " + std::to_string(i + 1)));
    }
    EXPECT_TRUE(WriteChunksJSON(paths_, path, doc));
    return path;
  }

  std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> Update(
      const std::string& path) {
    auto r = IncrementalUpdateFile(client_, store_, path, "markitdown", 15360);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> out;
    // The failure has already been reported above. The empty list makes the caller's comparison
    // fail without touching a result that is not there.
    if (!r) return out;
    // Both lists describe the same chunks, so their lengths must agree.
    EXPECT_EQ(r->chunks.size(), r->metas.size());
    for (const auto& m : r->metas) out.emplace_back(m.ID, m.StartByte, m.EndByte, m.Summary);
    return out;
  }

  // The order of these members matters: client_ is built from the address of up_, paths_ from
  // dir_, and store_ from paths_.
  FakeUpstream up_;
  Client client_;
  testing::TempDir dir_;
  DataPaths paths_;
  Store store_{paths_.DataDir};
};

// Record n covers bytes 100(n-1) to 100n, 500 bytes in total; the expected ranges below build on
// this.
const std::string kFive = Record('a') + Record('b') + Record('c') + Record('d') + Record('e');

TEST_F(IncrementalTest, UnchangedTextKeepsEverythingWithoutModelCalls) {
  std::string path = Index(kFive);
  auto got = Update(path);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], std::make_tuple(std::string("chunk_005"), int64_t{400}, int64_t{500},
                                    std::string("old 5")));
  EXPECT_EQ(up_.RequestCount(), 0u);
}

TEST_F(IncrementalTest, InsertionInsideARecord) {
  std::string path = Index(kFive);
  std::string changed = kFive;
  // The 9 bytes land inside record 3, which grows from 200-300 to 200-309. Records 4 and 5 keep
  // their summaries and move by 9, so one model request is enough.
  changed.insert(250, "INSERTED\n");
  dir_.Write("f.txt", changed);
  auto got = Update(path);
  decltype(got) want = {{"chunk_001", 0, 100, "old 1"},
                        {"chunk_002", 100, 200, "old 2"},
                        {"chunk_003", 200, 309, "sum:109"},
                        {"chunk_004", 309, 409, "old 4"},
                        {"chunk_005", 409, 509, "old 5"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(up_.RequestCount(), 1u);
}

TEST_F(IncrementalTest, DeletedRecordsLeaveAnEmptyRegion) {
  std::string path = Index(kFive);
  // Record 5 moves from 400 to 200, exactly where the first changed record starts. The region
  // between is thus empty and stays as chunk_003 with the range 200-200, while chunk_004
  // disappears and chunk_005 keeps its id.
  dir_.Write("f.txt", Record('a') + Record('b') + Record('e'));
  auto got = Update(path);
  decltype(got) want = {{"chunk_001", 0, 100, "old 1"},
                        {"chunk_002", 100, 200, "old 2"},
                        {"chunk_003", 200, 200, "sum:0"},
                        {"chunk_005", 200, 300, "old 5"}};
  EXPECT_EQ(got, want);
}

TEST_F(IncrementalTest, ChangedTailIsSegmentedAgain) {
  std::string path = Index(kFive);
  // No record follows the changed one to align with, so the text from byte 400 on is segmented
  // again and takes over the id chunk_005.
  dir_.Write("f.txt", kFive.substr(0, 400) + Record('E'));
  auto got = Update(path);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], std::make_tuple(std::string("chunk_005"), int64_t{400}, int64_t{500},
                                    std::string("seg 1-2")));

  // With a single record nothing before the change can be kept, so the new text is segmented from
  // byte 0 to its end at 19.
  std::string single = Index("one small record\n", "s.txt");
  dir_.Write("s.txt", "one changed record\n");
  auto s = Update(single);
  decltype(s) want = {{"chunk_001", 0, 19, "seg 1-2"}};
  EXPECT_EQ(s, want);
}

TEST_F(IncrementalTest, AppendedTextIsIndexedAfterTheHighestId) {
  std::string path = Index(kFive);
  // The five old records still match in full, so only the 14 new bytes, 500 to 514, are segmented,
  // under the next id.
  dir_.Write("f.txt", kFive + "appended line\n");
  auto got = Update(path);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], std::make_tuple(std::string("chunk_005"), int64_t{400}, int64_t{500},
                                    std::string("old 5")));
  EXPECT_EQ(got[5], std::make_tuple(std::string("chunk_006"), int64_t{500}, int64_t{514},
                                    std::string("seg 1-2")));
}

TEST_F(IncrementalTest, AlignmentBeforeTheRegionReprocessesTheRest) {
  // Record 4 repeats record 1, so its head is first found at byte 0, before record 3's region.
  std::string old = Record('a') + Record('b') + Record('c') + Record('a');
  std::string path = Index(old);
  // Record 3 changes at byte 200, but the match for record 4 lies at 0, before it. That match
  // cannot end the region, so 200-400 becomes one new chunk, although the text of record 4 is
  // unchanged.
  dir_.Write("f.txt", Record('a') + Record('b') + Record('X') + Record('a'));
  auto got = Update(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], std::make_tuple(std::string("chunk_003"), int64_t{200}, int64_t{400},
                                    std::string("seg 1-3")));
}

TEST_F(IncrementalTest, UnusableRecordsIndexFromScratch) {
  std::string text = kFive.substr(0, 250);
  std::string path = dir_.Write("g.txt", text);
  ChunkMeta first = MakeMeta("chunk_001", 0, 100, text.substr(0, 100), "old");
  ChunkMeta backwards = MakeMeta("chunk_002", 150, 100, "", "old");
  ChunkMeta beyond = MakeMeta("chunk_002", 300, 400, "zz", "old");
  struct Case {
    std::string name;
    std::string stored;  // chunks.json content
  };
  const Case cases[] = {
      {"start after end", WriteJSONIndent(ToJson(ChunksFile{path, {first, backwards}}))},
      {"start beyond the text", WriteJSONIndent(ToJson(ChunksFile{path, {first, beyond}}))},
      {"corrupt", "{oops"},
      {"no records", R"({"file_path":"x","chunks":[]})"},
  };
  // One bad record discards the valid first one as well: each case ends with a single chunk over
  // the 250 bytes, numbered from 1 again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(paths_.GetChunksJSONPath(path), c.stored));
    testing::LogCapture log;
    auto got = Update(path);
    decltype(got) want = {{"chunk_001", 0, 250, "sum:250"}};
    EXPECT_EQ(got, want);
    // Compares in both directions: the corrupt file must be logged, and the other cases must not
    // be.
    EXPECT_EQ(log.Contains("read old chunks.json for incremental update: "), c.name == "corrupt");
  }
}

TEST_F(IncrementalTest, AFileThatBecameAPipeFailsAtOnce) {
  std::string path = Index(kFive);
  std::filesystem::remove(path);
  // Opening a pipe for reading normally blocks until a writer appears, so the file type has to be
  // checked rather than the read simply tried.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto r = IncrementalUpdateFile(client_, store_, path, "markitdown", 15360);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + path + ": not a regular file");
}

TEST(ShiftChunkID, RenumbersOnlyChunkNumbers) {
  struct Case {
    std::string id;
    int64_t shift;
    std::string want;
  };
  // Numbers are padded to three digits and may grow beyond them. The shift of 0 shows that "+4" is
  // not read as a number, since a lenient parser would turn the id into chunk_004.
  const Case cases[] = {
      {"chunk_005", 2, "chunk_007"}, {"chunk_1000", 1, "chunk_1001"}, {"7", 1, "7"},
      {"temp_1", 3, "temp_1"},       {"chunk_x", 1, "chunk_x"},       {"chunk_5a", 1, "chunk_5a"},
      {"chunk_+4", 0, "chunk_+4"},   {"chunk_003", -1, "chunk_002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(shiftChunkID(c.id, c.shift), c.want);
  }
}

TEST(FindAlignment, FirstRecordWhoseHeadOccurs) {
  std::vector<ChunkMeta> records = {MakeMeta("chunk_001", 0, 3, "abc", ""),
                                    MakeMeta("chunk_002", 0, 0, "", ""),
                                    MakeMeta("chunk_003", 0, 3, "xyz", "")};
  records[1].Head30 = "zz";  // not hexadecimal: skipped
  // The search starts at index 1, passes over the unreadable head and finds "xyz", which has index
  // 2 and offset 2. Record 0 would match at offset 8 but lies before the start.
  EXPECT_EQ(findAlignment(records, 1, "..xyz..abc"), std::make_pair(int64_t{2}, int64_t{2}));
  EXPECT_EQ(findAlignment(records, 0, "nothing"), std::make_pair(int64_t{-1}, int64_t{-1}));
}

}  // namespace
}  // namespace quirevo
