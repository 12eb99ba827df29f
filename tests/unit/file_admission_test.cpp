/*
 * These tests pin down which files may be read and how much of each. Each one builds its files in
 * a temporary directory, calls the check or a reader, and compares the text or the error message,
 * so the wording of the messages is part of what is tested. The pseudo-file check and the admitted
 * read run side by side over one table, because they judge a final symbolic link differently. The
 * range tests then cover cutting at the end of the file, exact lengths and links.
 */
#include "service/file_admission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server_process.h"
#include "store/filestore.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// Growing an empty file with truncate leaves a hole instead of written data, so on a file system
// with sparse files even 100 GiB takes almost no disk space.
std::string Sparse(const testing::TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.Write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST(FileAdmission, PseudoFilesAndLinksToThemAreNeverRead) {
  testing::TempDir dir;
  std::string plain = dir.Write("notes/plain.txt", "hello\n");
  fs::create_symlink("/proc/self/environ", dir.path() + "/notes/env.txt");
  fs::create_symlink("/proc/self", dir.path() + "/notes/me");
  fs::create_symlink(plain, dir.path() + "/notes/alias.txt");
  struct Case {
    std::string path;
    std::string refused_as;  // "" = admitted
    // A case with two values expects the same answer from the check and the read. The default
    // copies refused_as, which therefore has to be declared first.
    std::string read_refused_as = refused_as;
  };
  const std::string kPseudo = "pseudo-file system, never read: ";
  // A file is never read through a final link, wherever it leads; a link above it is followed.
  const std::string kLink = "a symbolic link, not followed";
  // The check looks through a final link while the read stops at it: env.txt is refused as /proc/
  // by one and as a link by the other, and alias.txt passes the check but is not read. In
  // me/environ the link is a folder above the file, so both follow it and refuse the target.
  const Case cases[] = {
      {"/proc/self/environ", kPseudo + "/proc/"},
      {dir.path() + "/notes/env.txt", kPseudo + "/proc/", kLink},
      {dir.path() + "/notes/me/environ", kPseudo + "/proc/"},
      {"/sys/kernel/mm/transparent_hugepage/enabled", kPseudo + "/sys/"},
      {"/dev/null", kPseudo + "/dev/null"},
      {plain, ""},
      {dir.path() + "/notes/alias.txt", "", kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!fs::exists(c.path)) continue;  // not every machine has every kernel file
    Status checked = CheckNotPseudoFile(c.path);
    auto read = ReadAdmittedFile(c.path, 1 << 20);
    if (c.refused_as.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message may vary.
      EXPECT_EQ(checked.error().message.rfind(c.refused_as, 0), 0u) << checked.error().message;
    }
    if (c.read_refused_as.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "hello\n");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message.rfind(c.read_refused_as, 0), 0u) << read.error().message;
    }
  }
}

TEST(FileAdmission, TooLargeFilesFailBeforeAnythingIsRead) {
  testing::TempDir dir;
  struct Case {
    off_t size;
    int64_t limit;
    std::string error;  // "" = read
  };
  // The int64_t braces make the shifts 64 bits wide, as 100 << 30 would overflow an int. The limit
  // is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not.
  const Case cases[] = {
      {int64_t{100} << 30, int64_t{256} << 20,
       "too large to index: 107374182400 bytes, limit 268435456"},
      {1001, 1000, "too large to index: 1001 bytes, limit 1000"},
      {1000, 1000, ""},
      {0, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = Sparse(dir, "f" + std::to_string(c.size) + ".txt", c.size);
    auto read = ReadAdmittedFile(path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->size(), static_cast<size_t>(c.size));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  // A blocking open of a FIFO for reading waits for a writer, and there is none here, so a reader
  // that opened it that way would hang the test.
  auto fifo = dir.path() + "/pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto read = ReadAdmittedFile(fifo, 1000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "not a regular file");
}

TEST(ReadFileRange, ReadsOnlyTheRangeCutAtTheEnd) {
  testing::TempDir dir;
  std::string path = dir.Write("a.txt", "0123456789");
  struct Case {
    int64_t start, end;
    std::string text;
    int64_t at;
  };
  // The end is exclusive and both ends are cut to the 10-byte file: 8-50 gives "89", and 12-20
  // gives no text with its start moved back to 10. Neither is an error.
  const Case cases[] = {{2, 5, "234", 2}, {8, 50, "89", 8}, {12, 20, "", 10}, {0, 0, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    auto range = ReadFileRange(path, c.start, c.end);
    ASSERT_TRUE(range) << range.error().message;
    EXPECT_EQ(range->text, c.text);
    EXPECT_EQ(range->start, c.at);
    EXPECT_EQ(range->file_size, 10);
  }
  // A sparse 100 GiB file: the passage costs its own bytes, not the file's.
  std::string huge = Sparse(dir, "huge.txt", int64_t{100} << 30);
  auto range = ReadFileRange(huge, (int64_t{100} << 30) - 4, int64_t{100} << 30);
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(range->text, std::string(4, '\0'));
  auto missing = ReadFileRange(dir.path() + "/none", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir.path() + "/none: No such file or directory");
}

// Ranges whose length is not the capacity a string grows to: each reads exactly its bytes
// (a 21-byte range once read 30, the grown capacity).
TEST(ReadFileRange, ReadsExactlyTheLengthAskedFor) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('a' + i % 26));
  std::string path = dir.Write("a.txt", text);
  for (int64_t start : {0, 7}) {
    // The longest case, 7 + 293, ends exactly at byte 300, so no range here is shortened by the
    // end of the file and every length must come back in full.
    for (int64_t length : {1, 15, 16, 17, 21, 29, 30, 31, 45, 61, 100, 293}) {
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(length));
      auto range = ReadFileRange(path, start, start + length);
      ASSERT_TRUE(range) << range.error().message;
      EXPECT_EQ(range->text, text.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    }
  }
}

TEST(ReadFileRange, NeverReadsThroughAFinalLink) {
  testing::TempDir dir;
  std::string secret = dir.Write("elsewhere/id.txt", "private\n");
  fs::create_directories(dir.path() + "/docs");
  fs::create_symlink(secret, dir.path() + "/docs/notes.txt");
  fs::create_directory_symlink(dir.path() + "/elsewhere", dir.path() + "/docs/dir");
  std::string link = dir.path() + "/docs/notes.txt";
  auto range = ReadFileRange(link, 0, 100);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message, "open " + link + ": a symbolic link, not followed");
  auto whole = ReadWholeFile(link);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "open " + link + ": a symbolic link, not followed");
  // A link above the file is the user's own layout and is followed.
  auto through_folder = ReadFileRange(dir.path() + "/docs/dir/id.txt", 0, 100);
  ASSERT_TRUE(through_folder) << through_folder.error().message;
  EXPECT_EQ(through_folder->text, "private\n");
}

}  // namespace
}  // namespace quirevo
