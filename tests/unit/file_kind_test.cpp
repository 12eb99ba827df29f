/*
 * These tests fix how a file is sorted into text, document, archive, binary, empty or compressed
 * text. The first passes a path and the leading bytes straight to KindOfContent, so no file is
 * needed. The second writes real files, because KindOfFile has to open a gzip file and judge what
 * it holds. ReadGzipText is then tried on the same compressed text, with its size limit and with
 * data that is not gzip.
 */
#include "service/file_kind.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "server_process.h"

namespace quirevo {
namespace {

using namespace std::string_literals;

std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // One deflate call with Z_FINISH must fit the whole stream, so the buffer leaves 256 bytes
  // beyond the input for the wrapper and for text that does not shrink.
  std::string out(text.size() + 256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out now holds the unused bytes, so the difference is the length of the stream.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Told by content as well as name: a name never makes binary data text, and text without a
// known name is still text.
TEST(FileKind, ByNameAndFirstBytes) {
  // A tar header carries its "ustar" mark at offset 257, so the head must reach at least byte 262
  // for it to be seen.
  std::string tar(512, '\0');
  tar.replace(257, 5, "ustar");
  struct Case {
    std::string path;
    std::string head;
    FileKind want;
  };
  // The s suffix keeps zero bytes inside a literal; without it "a\0b" would end after the a.
  // "\x7F" stands apart from "ELF" because E is a hex digit and would be taken into the escape.
  // The name a.pdf appears with three heads and gets three kinds, while a.docx stays a document
  // even when damaged.
  const Case cases[] = {
      {"/d/notes.md", "# Notes\n", FileKind::kText},
      {"/d/README", "Read me first.\n", FileKind::kText},
      {"/d/copyright", "Format: https://www.debian.org/\n", FileKind::kText},
      {"/d/Makefile", "all:\n\tcc x.c\n", FileKind::kText},
      {"/d/guide.rst", "Guide\n=====\n", FileKind::kText},
      {"/d/latin1.txt", "caf\xE9\n", FileKind::kText},  // a text name takes 8-bit text
      {"/d/latin1", "caf\xE9\n", FileKind::kBinary},    // no name: UTF-8 or not text
      {"/d/cut", std::string(4095, 'a') + "\xE4\xB8", FileKind::kText},  // a character cut off
      {"/d/data.txt", "a\0b"s, FileKind::kBinary},
      {"/d/empty", "", FileKind::kEmpty},
      {"/d/empty.txt", "", FileKind::kText},
      {"/d/page.html", "<html><body>x</body></html>", FileKind::kDocument},
      {"/d/a.odt", "PK\x03\x04rest", FileKind::kDocument},
      {"/d/a.docx", "PK\x03\x04rest", FileKind::kDocument},
      {"/d/a.docx", "damaged", FileKind::kDocument},  // the converter says what is wrong
      {"/d/a.pdf", "PK\x03\x04rest", FileKind::kArchive},
      {"/d/a.zip", "PK\x03\x04rest", FileKind::kArchive},
      {"/d/a.jar", "PK\x03\x04rest", FileKind::kArchive},
      {"/d/a.pdf", "%PDF-1.7\n", FileKind::kDocument},
      {"/d/a.pdf",
       "\x7F"
       "ELF\x02\x01"s,
       FileKind::kBinary},
      {"/d/a.png", "\x89PNG\r\n\x1A\n\0\0"s, FileKind::kDocument},
      {"/d/tool",
       "\x7F"
       "ELF\x02\x01\x01\0"s,
       FileKind::kBinary},
      {"/d/tool.txt",
       "\x7F"
       "ELF\x02\x01\x01\0"s,
       FileKind::kBinary},
      {"/d/db.sqlite", "SQLite format 3\0"s, FileKind::kBinary},
      {"/d/a.7z", "7z\xBC\xAF\x27\x1C", FileKind::kArchive},
      {"/d/a.tar", tar, FileKind::kArchive},
      {"/d/a.deb", "!<arch>\ndebian-binary", FileKind::kArchive},
      {"/d/a.xz",
       "\xFD"
       "7zXZ\0"s,
       FileKind::kArchive},
      {"/d/song.mp3", "ID3\x03\0"s, FileKind::kBinary},
      {"/d/ID3 notes", "ID3 tags explained\n", FileKind::kText},
      {"/d/pic.gif", "GIF89a", FileKind::kBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.head.substr(0, 12));
    EXPECT_EQ(KindOfContent(c.path, c.head), c.want);
  }
}

// A .gz file is text when what it holds is; a compressed tar or binary is an archive.
TEST(FileKind, GzipIsReadDecompressedWhenItHoldsText) {
  testing::TempDir dir;
  std::string changelog = "pkg (1.2-1) unstable; urgency=medium\n\n  * Fix the frobnicator.\n";
  std::string text_gz = dir.Write("changelog.Debian.gz", Gzip(changelog));
  std::string tar(1024, '\0');
  tar.replace(257, 5, "ustar");
  std::string tar_gz = dir.Write("src.tar.gz", Gzip(tar));
  std::string bin_gz = dir.Write("blob.gz", Gzip("\x7F"
                                                 "ELF\x02\x01\x01\0\0\0"s));
  // The first two bytes are the gzip mark but no valid stream follows, so the file counts as an
  // archive and not as compressed text.
  std::string fake_gz = dir.Write("fake.gz", "\x1F\x8B but not really gzip at all");
  EXPECT_EQ(KindOfFile(text_gz), FileKind::kCompressedText);
  EXPECT_EQ(KindOfFile(tar_gz), FileKind::kArchive);
  EXPECT_EQ(KindOfFile(bin_gz), FileKind::kArchive);
  EXPECT_EQ(KindOfFile(fake_gz), FileKind::kArchive);

  // On failure value_or gives "?", which shows up as a mismatch instead of an access to a missing
  // value.
  EXPECT_EQ(ReadGzipText(text_gz, 1 << 20).value_or("?"), changelog);
  // The changelog is longer than 10 bytes once unpacked. The message says only that the limit was
  // passed, without the full size that the check on plain files reports.
  auto too_large = ReadGzipText(text_gz, 10);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "too large to index: more than 10 bytes, limit 10");
  std::string plain = dir.Write("plain.gz", "not compressed");
  ASSERT_FALSE(ReadGzipText(plain, 1 << 20));
  EXPECT_EQ(ReadGzipText(plain, 1 << 20).error().message, "not gzip data");
  EXPECT_EQ(NotReadableReason(FileKind::kArchive), "not a document Quirevo can read (an archive)");
}

}  // namespace
}  // namespace quirevo
