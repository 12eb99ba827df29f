/*
 * Checks how chunk outlines and file summaries are stored as text, read back, joined over the
 * registered files and put into a model prompt. The storage tests write per-file texts under a
 * temporary DataPaths first; the registry then selects which of them the global builders gather.
 * GenerateFileSummary runs against a fake upstream that records the request.
 */
#include "service/outline.h"

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "server_process.h"
#include "store/filestore.h"
#include "store/outline_files.h"

namespace quirevo {
namespace {

TEST(ParseOutline, LinesIdsAndSummaries) {
  // The wide space before the first id and the carriage return are trimmed, and lines without a
  // bar are dropped. Only the first bar splits, so chunk_003|a|b keeps a|b as its summary.
  Outline o = ParseOutline("\u3000chunk_001|first\r\n\nno bar here\n   \nchunk_003|a|b\n");
  ASSERT_EQ(o.Chunks.size(), 2u);
  EXPECT_EQ(o.Chunks[0].ID, "chunk_001");
  EXPECT_EQ(o.Chunks[0].Summary, "first");
  EXPECT_EQ(o.Chunks[1].ID, "chunk_003");
  EXPECT_EQ(o.Chunks[1].Summary, "a|b");
  // The text form carries neither path nor byte range, so both keep their empty values after
  // parsing.
  EXPECT_EQ(o.Chunks[1].FilePath, "");
  EXPECT_EQ(o.Chunks[1].EndByte, 0);
}

TEST(PerFileOutline, WriteReadAndEmptyList) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  const std::string f = "/d/a.md";
  ASSERT_TRUE(WritePerFileOutline(
      paths, {{"chunk_001", f, "one", 0, 5}, {"chunk_002", f, "two\ncontinued|x", 5, 9}}));
  // A line break inside a summary is written as it is, so two chunks come back as three: the rest
  // of the second, continued|x, is read as a chunk with the ID continued.
  EXPECT_EQ(ReadWholeFile(paths.GetFileOutlinePath(f)).value(),
            "chunk_001|one\nchunk_002|two\ncontinued|x\n");
  auto read = ReadPerFileOutline(paths, f);
  ASSERT_EQ(read->Chunks.size(), 3u);
  EXPECT_EQ(read->Chunks[1].Summary, "two");
  EXPECT_EQ(read->Chunks[2].ID, "continued");
  // An empty list names no file, so the call succeeds without touching the outline stored before.
  ASSERT_TRUE(WritePerFileOutline(paths, {}));
  EXPECT_EQ(ReadPerFileOutline(paths, f)->Chunks.size(), 3u);
  EXPECT_TRUE(ReadPerFileOutline(paths, "/never")->Chunks.empty());
}

TEST(Summaries, EscapedFileAndGlobalText) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  FileRegistry registry;
  EXPECT_EQ(BuildGlobalSummary(paths, registry), "<files>\n</files>");
  registry.Files["D:\\x.txt"] = {};
  registry.Files["/b\"q.md"] = {};
  // Registered files without a stored summary are left out, which gives the same text as an empty
  // registry.
  EXPECT_EQ(BuildGlobalSummary(paths, registry), "<files>\n</files>");
  ASSERT_TRUE(WritePerFileSummary(paths, "D:\\x.txt", "a<b & c"));
  EXPECT_EQ(ReadPerFileSummary(paths, "D:\\x.txt"),
            "<file_summary path=\"D:\\x.txt\">a&lt;b &amp; c</file_summary>\n");
  ASSERT_TRUE(WritePerFileSummary(paths, "/b\"q.md", "it's &lt;"));
  // Files come in path order, not in the order they were added. The quote in the path is escaped,
  // the apostrophe in the text is not, and an ampersand is escaped even where it already starts an
  // entity, so &lt; becomes &amp;lt;.
  EXPECT_EQ(BuildGlobalSummary(paths, registry),
            "<files>\n<file_summary path=\"/b&quot;q.md\">it's &amp;lt;</file_summary>\n"
            "<file_summary path=\"D:\\x.txt\">a&lt;b &amp; c</file_summary>\n</files>");
}

TEST(GlobalOutline, ChunksOfEveryRegisteredFile) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  ASSERT_TRUE(WritePerFileOutline(paths, {{"chunk_001", "/a", "A1", 0, 0}}));
  ASSERT_TRUE(WritePerFileOutline(
      paths, {{"chunk_001", "/b", "B1", 0, 0}, {"chunk_002", "/b", "B2", 0, 0}}));
  FileRegistry registry;
  registry.Files["/b"] = {};
  registry.Files["/a"] = {};
  // This one has no stored outline: it adds no chunks and does not fail the whole build.
  registry.Files["/missing"] = {};
  auto o = BuildGlobalOutline(paths, registry);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->Chunks.size(), 3u);
  // Chunk ids start again in each file, so FilePath is what tells the two chunk_001 entries apart.
  EXPECT_EQ(o->Chunks[0].FilePath, "/a");
  EXPECT_EQ(o->Chunks[2].FilePath, "/b");
  EXPECT_EQ(o->Chunks[2].Summary, "B2");
}

TEST(GenerateFileSummary, ExactPromptAndReplyUnchanged) {
  testing::FakeUpstream up;
  testing::ScriptedReply reply;
  reply.content = " summary text\n";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  // Without chunks there is nothing to ask the model: the result is empty and no request goes out.
  EXPECT_EQ(GenerateFileSummary(client, {}).value(), "");
  EXPECT_EQ(up.RequestCount(), 0u);
  auto s =
      GenerateFileSummary(client, {{"chunk_001", "F", "S", 0, 0}, {"chunk_002", "F", "T", 0, 0}});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, " summary text\n");
  auto req = up.Requests().at(0);
  EXPECT_EQ(req.Message("system"), "");
  EXPECT_EQ(
      req.Message("user"),
      "你是一个文档摘要助手。请为以下文件生成一段简洁的摘要（50-150字），概括文件的主要内容。\n\n"
      "<file_path>F</file_path>\n<chunk_summaries>\nS\nT\n</chunk_summaries>\n\n"
      "请直接输出摘要文本，不要输出其他内容。");
}

}  // namespace
}  // namespace quirevo
