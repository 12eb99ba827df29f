/*
 * Checks how a question and an outline of chunks become a prompt, and how the model's reply
 * becomes an ordered list of chunks. The two parsers are tested directly on reply texts, then
 * RetrieveChunks is run whole against FakeUpstream, which returns a scripted reply and records the
 * requests. An outline with one file uses plain chunk ids; with several files a citation carries a
 * file number too, since ids repeat between files.
 */
#include "service/retriever.h"

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "service/retriever_internal.h"

namespace quirevo {
namespace {

using testing::FakeUpstream;
using testing::ScriptedReply;

Chunk C(const std::string& id, const std::string& file, const std::string& summary) {
  return Chunk{id, file, summary, 10, 20};
}

TEST(ParseChunkIDs, LastFieldUniqueAndCounted) {
  // The last field of a line has to be an id, so "chunk_003 安装说明" and "..." give nothing. The
  // repeated chunk_002 is dropped and trailing spaces do no harm.
  EXPECT_EQ(parseChunkIDs(
                "安装说明 chunk_002\nchunk_002\nchunk_003 安装说明\n...\n  部署  chunk_004 ", 20),
            (std::vector<std::string>{"chunk_002", "chunk_004"}));
  EXPECT_EQ(parseChunkIDs("a chunk_099\nb chunk_001\nc chunk_002", 2),
            (std::vector<std::string>{"chunk_099", "chunk_001"}));
  // A maximum of 0 still yields one result.
  EXPECT_EQ(parseChunkIDs("a chunk_001\nb chunk_002", 0), (std::vector<std::string>{"chunk_001"}));
  // Numbers are padded to three digits before duplicates are dropped, so chunk_1 and chunk_001
  // become one. Longer numbers and ids without a number stay as they are.
  EXPECT_EQ(parseChunkIDs("a chunk_1\nb chunk_001\nc chunk_12\nd chunk_1234\ne chunk_x", 20),
            (std::vector<std::string>{"chunk_001", "chunk_012", "chunk_1234", "chunk_x"}));
}

TEST(ParseMultiFileRetrieval, CitationsByFileNumber) {
  std::vector<Chunk> chunks = {C("chunk_004", "/a", "A4"), C("chunk_004", "/b", "B4"),
                               C("chunk_001", "/b", "B1"), C("chunk_002", "/a", "A2")};
  std::map<std::string, int64_t> numbers = {{"/a", 1}, {"/b", 2}};
  struct Case {
    std::string reply;
    int64_t max;
    std::vector<std::string> want;  // "file:id"
  };
  // The form is strict about its words: a full-width comma, a capital F or missing parentheses
  // match nothing, while spaces around the number and comma are free. Padding is ignored on both
  // sides, so chunk_0004 finds chunk_004, but chunk_20 does not find chunk_002. With a maximum of
  // 2, the unknown file 9 takes no place and the next two citations are returned.
  const Case cases[] = {
      {"部署 (file 2, chunk_004)", 20, {"/b:chunk_004"}},
      {"(file 2，chunk_004)\n(File 2, chunk_004)\nfile 2, chunk_004", 20, {}},
      {"x (file 2 , chunk_004)\ny (file2,chunk_001) (file 1, chunk_002)",
       20,
       {"/b:chunk_004", "/b:chunk_001"}},
      // The prompt's own example writes ids without their leading zeros.
      {"(file 1, chunk_2)\n(file 2, chunk_1)\n(file 2, chunk_0004)\n(file 1, chunk_002)",
       20,
       {"/a:chunk_002", "/b:chunk_001", "/b:chunk_004"}},
      {"(file 1, chunk_20)", 20, {}},
      {"(file 9, chunk_001)\n(file 1, chunk_004)\n(file 1, chunk_002)\n(file 2, chunk_001)",
       2,
       {"/a:chunk_004", "/a:chunk_002"}},
      {"(file 1, chunk_004)\n(file 1, chunk_004)\n(file 99999999999999999999, chunk_004)",
       0,
       {"/a:chunk_004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> got;
    for (const Chunk& ch : parseMultiFileRetrieval(c.reply, numbers, chunks, c.max)) {
      // The file is part of the compared text because chunk_004 exists in both files.
      got.push_back(ch.FilePath + ":" + ch.ID);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(RetrieveChunks, SingleFilePromptAndLookup) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.content = "安装 chunk_002\n部署 chunk_009\n概述 chunk_001";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  Outline outline{{C("chunk_001", "/d/a.md", "概述"), C("chunk_002", "/d/a.md", "安装步骤")}};
  auto r = RetrieveChunks(client, outline, "怎么安装?", 7);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // Results follow the order of the reply, not of the outline, and chunk_009 is dropped because
  // the outline has no such chunk.
  EXPECT_EQ((*r)[0], outline.Chunks[1]);
  EXPECT_EQ((*r)[1], outline.Chunks[0]);
  auto req = up.Requests().at(0);
  EXPECT_EQ(req.Message("user"), "怎么安装?");
  EXPECT_EQ(
      req.Message("system"),
      "你是一个文档检索助手。以下是文档的索引大纲：\n\n<outline>\nchunk_001 概述\nchunk_002 "
      "安装步骤\n\n"
      "</outline>\n\n请根据用户的问题，按相关性从高到低列出最相关的片段。\n每行输出格式：检索标题 "
      "chunk_id\n"
      "- 检索标题：3~10个字的简短概括\n最多 7 个结果，不要输出任何其他内容。");
}

TEST(RetrieveChunks, MultiFileBlocksAndFileList) {
  FakeUpstream up;
  ScriptedReply reply;
  reply.content = "x (file 2, chunk_001)";
  up.SetDefault(reply);
  Client client(up.base_url(), "k", "m");
  // The chunks of /a are split by one of /b on purpose. Files are numbered by first appearance,
  // and a new block opens when the file changes, so file-1 occurs twice in the prompt but once in
  // the path list.
  Outline outline{
      {C("chunk_001", "/a", "A1"), C("chunk_001", "/b", "B1"), C("chunk_002", "/a", "A2")}};
  auto r = RetrieveChunks(client, outline, "q", 20);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].FilePath, "/b");
  EXPECT_EQ(up.Requests().at(0).Message("system"),
            "你是一个文档检索助手。以下是多个文档的索引大纲：\n\n<outline>\n"
            "<file-1>\n(file 1, chunk_001) A1\n</file-1>\n\n<file-2>\n(file 2, chunk_001) "
            "B1\n</file-2>\n\n"
            "<file-1>\n(file 1, chunk_002) A2\n</file-1>\n\n</outline>\n\n文件路径：\n(1) /a\n(2) "
            "/b\n\n\n"
            "请根据用户的问题，按相关性从高到低列出最相关的片段。\n每行输出格式：检索标题 (file N, "
            "chunk_id)\n"
            "- 检索标题：3~10个字的简短概括\n- N 是文件编号，chunk_id 是片段ID\n最多 20 "
            "个结果，不要输出任何其他内容。\n\n"
            "示例：\n检索标题1 (file 3, chunk_2)\n检索标题2 (file 1, chunk_3)\n...\n");
}

TEST(RetrieveChunks, EmptyOutlineAndFailure) {
  FakeUpstream up;
  ScriptedReply down;
  down.status = 502;
  down.raw_body = "bad gateway";
  up.SetDefault(down);
  Client client(up.base_url(), "k", "m");
  // An empty outline succeeds with no chunks and sends no request, which is why the scripted 502
  // does not matter until the next call.
  auto none = RetrieveChunks(client, Outline{}, "q", 20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(up.RequestCount(), 0u);
  auto failed = RetrieveChunks(client, Outline{{C("chunk_001", "/a", "s")}}, "q", 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "retrieve: API error 502: bad gateway");
}

}  // namespace
}  // namespace quirevo
