/*
 * Pins the stored JSON formats byte for byte, along with the fingerprints and chunk ids that go
 * into them. The golden tests write a record, compare the text and parse it back to equal values,
 * so a changed key, key order or escape shows up at once. Reading is lenient about unknown or
 * absent keys but strict about types, and its error messages are part of what is checked.
 */
#include "model/store_records.h"

#include <gtest/gtest.h>

#include "util/md5.h"

namespace quirevo {
namespace {

// Head30 and Tail30 are the hex of at most 30 bytes from either end. Ten bytes therefore give the
// same text twice, while a hundred give bytes 0 to 29 and 70 to 99 with no overlap.
TEST(Fingerprints, HeadTailAndHash) {
  struct Case {
    std::string bytes;
    std::string head, tail;
  };
  std::string hundred;
  // The hundred byte values all differ, so a slice that is off by one shows; the first is NUL, so
  // the length must come from the string and not from a terminator.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i);
  const Case cases[] = {
      {"0123456789", "30313233343536373839", "30313233343536373839"},
      {hundred, HexEncode(hundred.substr(0, 30)), HexEncode(hundred.substr(70))},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Chunk chunk{"chunk_001", "/f.txt", "s", 0, static_cast<int64_t>(c.bytes.size())};
    ChunkMeta m = chunk.ToMeta(c.bytes);
    EXPECT_EQ(m.Head30, c.head);
    EXPECT_EQ(m.Tail30, c.tail);
    EXPECT_EQ(m.Hash, Md5Hex(c.bytes));
    EXPECT_EQ(m.ID, "chunk_001");
    EXPECT_EQ(m.Summary, "s");
  }
  // The MD5 of no bytes is a fixed value, so an empty chunk has a real hash although its head and
  // tail are empty.
  EXPECT_EQ(Chunk{}.ToMeta("").Hash, "d41d8cd98f00b204e9800998ecf8427e");
}

// Writing pads to three digits and grows beyond them; reading takes any count of digits, so
// "chunk_2" and "chunk_002" are both 2. Signs, spaces and trailing letters are refused. Eighteen
// nines fit in int64_t, nineteen exceed its maximum of 9223372036854775807.
TEST(ChunkIds, OneFormOneReader) {
  EXPECT_EQ(ChunkID(7), "chunk_007");
  EXPECT_EQ(ChunkID(1234), "chunk_1234");
  struct Case {
    std::string id;
    std::optional<int64_t> number;
  };
  const Case cases[] = {
      {"chunk_002", 2},
      {"chunk_2", 2},
      {"chunk_0", 0},
      {"chunk_1234", 1234},
      {"chunk_", std::nullopt},
      {"chunk_x", std::nullopt},
      {"chunk_5a", std::nullopt},
      {"chunk_+4", std::nullopt},
      {"chunk_-4", std::nullopt},
      {"chunk_ 4", std::nullopt},
      {"temp_1", std::nullopt},
      {"7", std::nullopt},
      {"chunk_999999999999999999", 999999999999999999},
      {"chunk_9999999999999999999", std::nullopt},  // would overflow: not an id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ChunkNumber(c.id), c.number);
  }
}

TEST(ChunksFileFormat, GoldenBytesAndRoundTrip) {
  ChunksFile f{"D:\\docs\\a.txt", {MakeMeta("chunk_001", 0, 2, "hi", "<b> & more")}};
  std::string text = WriteJSONIndent(ToJson(f));
  EXPECT_EQ(text,
            "{\n"
            "  \"file_path\": \"D:\\\\docs\\\\a.txt\",\n"
            "  \"chunks\": [\n"
            "    {\n"
            "      \"id\": \"chunk_001\",\n"
            "      \"start_byte\": 0,\n"
            "      \"end_byte\": 2,\n"
            "      \"head_30\": \"6869\",\n"
            "      \"tail_30\": \"6869\",\n"
            "      \"hash\": \"49f68a5c8493ec2c0bf489821c21fc3b\",\n"
            "      \"summary\": \"\\u003cb\\u003e \\u0026 more\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = ParseChunksFile(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FilePath, f.FilePath);
  EXPECT_EQ(back->Chunks, f.Chunks);
}

TEST(ChunksFileFormat, ToleratesExtraKeysRejectsBadTypes) {
  // The key "ID" is matched without regard to case, unknown keys are skipped even when they hold
  // an object, and the absent end_byte is no error.
  auto ok = ParseChunksFile(
      R"({"file_path":"x","extra":1,"chunks":[{"ID":"chunk_002","start_byte":3,"x":{"y":2}}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Chunks.at(0).ID, "chunk_002");
  EXPECT_EQ(ok->Chunks.at(0).StartByte, 3);
  EXPECT_FALSE(ParseChunksFile("{"));
  // Every stored document is read with the same field rules and messages.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"chunks":[{"start_byte":"3"}]})",
       "json: cannot unmarshal into field start_byte of type int"},
      // Above the signed range: refused, where it once wrapped to a negative offset.
      {R"({"chunks":[{"end_byte":9223372036854775808}]})",
       "json: cannot unmarshal into field end_byte of type int"},
      {R"({"chunks":[{"end_byte":1.5}]})",
       "json: cannot unmarshal into field end_byte of type int"},
      {R"({"file_path":7})", "json: cannot unmarshal into field file_path of type string"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto parsed = ParseChunksFile(text);
    ASSERT_FALSE(parsed);
    // The message names the innermost field and not the path to it, so a fault inside a chunk does
    // not mention "chunks".
    EXPECT_EQ(parsed.error().message, message);
    EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInput);
  }
  // For a list the message names the whole field and its type, not the element that did not fit.
  auto chat = ParseChatFiles(R"({"files":["a",null,3]})");
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message, "json: cannot unmarshal into field files of type []string");
}

TEST(RegistryFormat, GoldenBytesSortedPaths) {
  FileRegistry r;
  // The later path is inserted first, so the golden text proves that entries are written in path
  // order and not in insertion order.
  r.Files["/z/b.md"] = FileEntry{"h2", "2024-01-02T03:04:05+08:00", 7, "p", 2, "b & <c>"};
  r.Files["/a/a.md"] = FileEntry{"h1", "t", 1, "p", 1, "s"};
  EXPECT_EQ(WriteJSONIndent(ToJson(r)),
            "{\n"
            "  \"files\": {\n"
            "    \"/a/a.md\": {\n"
            "      \"hash\": \"h1\",\n"
            "      \"mod_time\": \"t\",\n"
            "      \"size\": 1,\n"
            "      \"processed_at\": \"p\",\n"
            "      \"chunk_count\": 1,\n"
            "      \"summary\": \"s\"\n"
            "    },\n"
            "    \"/z/b.md\": {\n"
            "      \"hash\": \"h2\",\n"
            "      \"mod_time\": \"2024-01-02T03:04:05+08:00\",\n"
            "      \"size\": 7,\n"
            "      \"processed_at\": \"p\",\n"
            "      \"chunk_count\": 2,\n"
            "      \"summary\": \"b \\u0026 \\u003cc\\u003e\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = ParseFileRegistry(WriteJSONIndent(ToJson(r)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files, r.Files);
  // A missing "files" key and a null one both read as an empty registry.
  EXPECT_TRUE(ParseFileRegistry("{}")->Files.empty());
  EXPECT_TRUE(ParseFileRegistry(R"({"files":null})")->Files.empty());
}

TEST(ChatFilesFormat, NullForListsNeverGiven) {
  // An unset list is written as null and a list set to empty as [], so the file keeps the two
  // states apart.
  ChatFiles c{"abc123", std::nullopt, std::vector<std::string>{"C:\\a"}, "2024-01-02T03:04:05Z"};
  EXPECT_EQ(WriteJSONIndent(ToJson(c)),
            "{\n"
            "  \"conversation_id\": \"abc123\",\n"
            "  \"files\": null,\n"
            "  \"folders\": [\n"
            "    \"C:\\\\a\"\n"
            "  ],\n"
            "  \"updated_at\": \"2024-01-02T03:04:05Z\"\n"
            "}");
  c.Files = std::vector<std::string>{};
  EXPECT_NE(WriteJSONIndent(ToJson(c)).find("\"files\": [],"), std::string::npos);
  // The raw literal holds a JSON escape, which parsing turns into the character U+2028 and writing
  // escapes again. The absent folders list stays unset and comes back as null, the unknown key is
  // dropped, and the missing time becomes an empty string.
  auto back = ParseChatFiles(R"({"conversation_id":"x","files":["a\u2028"],"other":true})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files->at(0), "a\u2028");
  EXPECT_FALSE(back->Folders);
  EXPECT_EQ(WriteJSON(ToJson(*back)),
            R"({"conversation_id":"x","files":["a\u2028"],"folders":null,"updated_at":""})");
}

}  // namespace
}  // namespace quirevo
