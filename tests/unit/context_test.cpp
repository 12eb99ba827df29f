#include "service/context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.h"
#include "server_process.h"
#include "store/filestore.h"
#include "store/global_index.h"
#include "store/store.h"

namespace quirevo {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : paths_(NewDataPaths(dir_.path() + "/data")) {}

  // Writes a plain-text file and its chunk records ([start, end) per id), each fingerprinted
  // with the bytes of its range as indexing would have.
  std::string File(const std::string& name, const std::string& text,
                   const std::vector<std::tuple<std::string, int64_t, int64_t>>& records) {
    std::string path = dir_.Write(name, text);
    ChunksFile doc{path, {}};
    for (auto [id, s, e] : records) {
      std::string bytes = s < static_cast<int64_t>(text.size()) ? text.substr(s, e - s) : "";
      doc.Chunks.push_back(MakeMeta(id, s, e, bytes, "summary"));
    }
    EXPECT_TRUE(store_.WriteRecords(path, doc));
    return path;
  }

  std::string Build(const std::vector<Chunk>& chunks) {
    return BuildContext(store_, chunks).value();
  }

  testing::TempDir dir_;
  DataPaths paths_;
  Store store_{paths_.DataDir};
};

// The widened text of [s, e) in a text shorter than 500 bytes: all of it, with line feeds
// around the chunk.
std::string Widen(const std::string& text, size_t s, size_t e) {
  std::string out;
  if (s > 0) out += text.substr(0, s) + "\n";
  out += text.substr(s, e - s);
  if (e < text.size()) out += "\n" + text.substr(e);
  return out;
}

// Records are kept between calls, but a rewrite of chunks.json (by this process, or in place by
// another with a different size) is always seen.
TEST_F(ContextTest, CachedRecordsFollowRewrites) {
  std::string f = File("a.txt", "0123456789abcdef", {{"chunk_001", 0, 4}});
  auto first = store_.Records(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), store_.Records(f)->get()) << "a second read parses again";
  EXPECT_EQ(Build({{"chunk_001", f, "", 0, 4}}), "<context>\nfile: " + f +
                                                     "\n<chunk_001>\n0123\n4567"
                                                     "89abcdef\n</chunk_001>\n</context>");

  ASSERT_TRUE(store_.WriteRecords(f, ChunksFile{f, {MakeMeta("chunk_001", 4, 8, "4567", "s")}}));
  auto rewritten = store_.Records(f);
  ASSERT_TRUE(rewritten);
  ASSERT_EQ((*rewritten)->Chunks.size(), 1u);
  EXPECT_EQ((*rewritten)->Chunks[0].StartByte, 4);

  std::string text = testing::ReadFileText(paths_.GetChunksJSONPath(f));
  text.replace(text.find("\"summary\": \"s\""), 14, "\"summary\": \"longer\"");
  std::ofstream(paths_.GetChunksJSONPath(f), std::ios::trunc) << text;  // in place, same inode
  auto edited = store_.Records(f);
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)->Chunks[0].Summary, "longer");
}

TEST_F(ContextTest, EmptyListGivesEmptyText) { EXPECT_EQ(Build({}), ""); }

// Touching chunks are sent as one stretch of the file: the margin before the first, each chunk
// with the byte that may separate it from the next, the margin after the last; no byte twice.
TEST_F(ContextTest, GroupsTouchingChunksAndLabelsThem) {
  std::string text;
  for (int i = 0; i < 420; ++i) text.push_back(static_cast<char>('a' + i % 26));
  std::string f = File("a.txt", text,
                       {{"chunk_003", 0, 100},
                        {"chunk_004", 100, 250},
                        {"chunk_005", 251, 400},
                        {"chunk_006", 401, 410},
                        {"chunk_007", 412, 420}});
  auto c = [&](const char* id, int64_t s, int64_t e) { return Chunk{id, f, "", s, e}; };
  std::string got =
      Build({c("chunk_007", 412, 420), c("chunk_004", 100, 250), c("chunk_003", 0, 100),
             c("chunk_006", 401, 410), c("chunk_005", 251, 400)});
  std::string want = "<context>\nfile: " + f + "\n<chunk_003--chunk_006>\n" + text.substr(0, 100) +
                     "\n" + text.substr(100, 151) + "\n" + text.substr(251, 150) + "\n" +
                     text.substr(401, 9) + "\n" + text.substr(410) +
                     "\n</chunk_003--chunk_006>\n<chunk_007>\n" + Widen(text, 412, 420) +
                     "\n</chunk_007>\n</context>";
  EXPECT_EQ(got, want);
}

// A margin longer than the neighbouring chunk is still cut where the next chunk begins.
TEST_F(ContextTest, MarginsBetweenTouchingChunksAreNotRepeated) {
  std::string text;
  for (int line = 0; line < 60; ++line) text += "line " + std::to_string(line) + " of the notes\n";
  auto third = static_cast<int64_t>(text.find("line 20 "));
  auto two_thirds = static_cast<int64_t>(text.find("line 40 "));
  std::string f = File("n.txt", text,
                       {{"chunk_001", 0, third},
                        {"chunk_002", third, two_thirds},
                        {"chunk_003", two_thirds, static_cast<int64_t>(text.size())}});
  std::string got = Build({{"chunk_002", f, "", third, two_thirds},
                           {"chunk_003", f, "", two_thirds, static_cast<int64_t>(text.size())}});
  for (int line = 0; line < 60; ++line) {
    std::string needle = "line " + std::to_string(line) + " of";
    size_t first = got.find(needle);
    SCOPED_TRACE(needle);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(got.find(needle, first + 1), std::string::npos) << "sent twice";
  }
}

TEST_F(ContextTest, FilesInByteOrderAndRepeatedChunks) {
  std::string b = File("b.txt", "bbbb", {{"chunk_001", 0, 4}});
  std::string a = File("a.txt", "aaaa", {{"chunk_001", 0, 4}});
  std::string got =
      Build({{"chunk_001", b, "", 0, 4}, {"chunk_001", a, "", 0, 4}, {"chunk_001", a, "", 0, 4}});
  EXPECT_EQ(got, "<context>\nfile: " + a + "\n<chunk_001>\naaaa\naaaa\n</chunk_001>\nfile: " + b +
                     "\n<chunk_001>\nbbbb\n</chunk_001>\n</context>");
}

TEST_F(ContextTest, RecordsThatDisagreeWithTheText) {
  std::string text = "0123456789";
  std::string f = File("r.txt", text, {{"chunk_001", 6, 50}, {"chunk_002", 20, 30}});
  testing::LogCapture log;
  std::string got = Build(
      {{"chunk_001", f, "", 6, 50}, {"chunk_002", f, "", 60, 70}, {"chunk_009", f, "", 2, 4}});
  EXPECT_TRUE(log.Contains(
      "[ReadChunkContent][Warn] chunk=chunk_001 end_byte 50 exceeds file size 10, clamping"));
  EXPECT_TRUE(
      log.Contains("[BuildContext][Error] chunk=chunk_002 ReadChunkContent failed: "
                   "invalid chunk range: start=20 >= end=10"));
  EXPECT_TRUE(log.Contains("[BuildContext][Warn] chunk=chunk_009 not found in chunks.json"));
  // chunk_009 falls back to its own range unwidened; chunk_001 runs to the end with nothing
  // after it; chunk_002 stands as an empty line.
  EXPECT_EQ(got, "<context>\nfile: " + f +
                     "\n<chunk_009>\n23\n</chunk_009>\n<chunk_001>\n012345\n6789\n"
                     "</chunk_001>\n<chunk_002>\n\n</chunk_002>\n</context>");
}

// Bytes that no longer match their record's fingerprint are not the text that was indexed:
// neither they nor the retrieval list's range of them are sent.
TEST_F(ContextTest, ChangedTextIsLeftOut) {
  std::string f = File("r.txt", "old words\n", {{"chunk_001", 0, 9}});
  dir_.Write("r.txt", "new words\n");
  testing::LogCapture log;
  EXPECT_EQ(Build({{"chunk_001", f, "", 0, 9}}),
            "<context>\nfile: " + f + "\n<chunk_001>\n\n</chunk_001>\n</context>");
  EXPECT_TRUE(log.Contains(
      "[BuildContext][Warn] chunk=chunk_001 the file's text changed since it was indexed"));
}

TEST_F(ContextTest, DocumentsReadTheirStoredText) {
  std::string doc = dir_.Write("r.pdf", "%PDF binary");
  ASSERT_TRUE(WriteFile(paths_.GetFileSourcePath(doc), "converted text"));
  ASSERT_TRUE(WriteChunksJSON(paths_, doc,
                              ChunksFile{doc, {MakeMeta("chunk_001", 0, 9, "converted", "")}}));
  EXPECT_EQ(
      Build({{"chunk_001", doc, "", 0, 9}}),
      "<context>\nfile: " + doc + "\n<chunk_001>\nconverted\n text\n</chunk_001>\n</context>");
}

class WidenTest : public ContextTest {
 protected:
  std::string Expand(const std::string& text, int64_t s, int64_t e) {
    std::string f = dir_.Write("w.txt", text);
    auto window = ReadTextWindow(store_, f, s - kWidenReach, e + kWidenReach);
    EXPECT_TRUE(window);
    return expandContextByByte(*window, s, e,
                               text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
  }
};

TEST_F(WidenTest, Windows) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, char>> before;  // byte (k-th before the start) and its value
    std::vector<std::pair<int, char>> after;   // byte (k-th after the end) and its value
    int64_t added_before, added_after;
  };
  const Case cases[] = {
      {"nothing to stop at", {}, {}, 1201, 1201},
      {"line feeds in windows one and two", {{300, '\n'}, {600, '\n'}}, {{700, '\n'}}, 600, 700},
      {"line feed at the last byte of window one",
       {{500, '\n'}, {501, '\n'}},
       {{500, '\n'}},
       501,
       1201},
      {"full stop only counts after 800", {{700, '.'}, {900, '.'}}, {{801, '.'}}, 900, 801},
      {"limit at 1200 and 1201", {{1201, '\n'}}, {{1200, '.'}}, 1201, 1200},
  };
  const int64_t start = 2000, end = 2100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(4200, 'x');
    for (auto [k, v] : c.before) text[static_cast<size_t>(start - k)] = v;
    for (auto [k, v] : c.after) text[static_cast<size_t>(end + k - 1)] = v;
    std::string got = Expand(text, start, end);
    std::string want = text.substr(static_cast<size_t>(start - c.added_before),
                                   static_cast<size_t>(c.added_before)) +
                       "\n" + text.substr(start, end - start) + "\n" +
                       text.substr(static_cast<size_t>(end), static_cast<size_t>(c.added_after));
    EXPECT_EQ(got, want);
  }
}

TEST_F(WidenTest, EdgesOfTheText) {
  std::string text(3000, 'y');
  EXPECT_EQ(Expand(text, 0, 10), std::string(10, 'y') + "\n" + std::string(1201, 'y'));
  EXPECT_EQ(Expand(text, 2990, 3000), std::string(1201, 'y') + "\n" + std::string(10, 'y'));
  // A range beyond the text (a list that disagrees with the records) stays inside it.
  std::string f = dir_.Write("short.txt", "abc");
  auto window = ReadTextWindow(store_, f, 10 - kWidenReach, 20 + kWidenReach);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->offset, 0);
  EXPECT_EQ(window->size, 3);
  EXPECT_EQ(expandContextByByte(*window, 10, 20, "zz"), "abc\nzz");
  auto missing = ReadTextWindow(store_, dir_.path() + "/none.txt", 0, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("open source " + dir_.path() + "/none.txt: ", 0), 0u);
}

TEST_F(WidenTest, IdeographicFullStopEndsSentencesWholly) {
  const std::string stop = "。";
  std::string text(4200, 'x');
  const int64_t start = 2000, end = 2100;
  text.replace(static_cast<size_t>(start - 900), 3, stop);  // bytes 900..898 before the start
  text.replace(static_cast<size_t>(end + 850), 3, stop);    // bytes 851..853 after the end
  std::string got = Expand(text, start, end);
  std::string before = text.substr(static_cast<size_t>(start - 900), 900);
  std::string after = text.substr(static_cast<size_t>(end), 853);
  EXPECT_EQ(got, before + "\n" + text.substr(start, 100) + "\n" + after);
  EXPECT_TRUE(before.starts_with(stop));
  EXPECT_TRUE(after.ends_with(stop));
}

}  // namespace
}  // namespace quirevo
