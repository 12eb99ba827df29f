/*
 * Pins the on-disk layout under the data root and the helpers it rests on. A source path becomes a
 * folder through its MD5 and a flattened name, so the tests recompute the hash instead of
 * hard-coding it. Tests that touch the disk work in a temporary directory of their own, and
 * refusals are checked by the start of their message.
 */
#include "store/storage_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server_process.h"
#include "store/filestore.h"
#include "util/md5.h"

namespace quirevo {
namespace {

// Each slash, backslash or colon becomes one underscore, then leading underscores go: "D:\docs"
// gives "D__docs" because the colon and the backslash count separately, while "__a_" keeps its
// last one.
TEST(SafeFileName, ReplacesSeparatorsAndLeadingUnderscores) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"D:\\docs\\a.txt", "D__docs_a.txt"},
                        {"/home/u/a.txt", "home_u_a.txt"},
                        {"\\\\server\\share\\x", "server_share_x"},
                        {"__a_", "a_"},
                        {"plain", "plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeFileName(c.in), c.want);
  }
}

TEST(DataPaths, LayoutByPathHash) {
  DataPaths p = NewDataPaths("./data");
  EXPECT_EQ(p.FilesDir, "data/files");
  EXPECT_EQ(p.ChatsDir, "data/chats");
  // DataDir keeps the text as given, while the joined paths lose their "./".
  EXPECT_EQ(p.DataDir, "./data");
  std::string file = "/home/u/a.txt";
  std::string h = Md5Hex(file);
  std::string dir = "data/files/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/home_u_a.txt";
  EXPECT_EQ(p.GetFileDir(file), dir);
  EXPECT_EQ(p.GetChunksJSONPath(file), dir + "/chunks.json");
  EXPECT_EQ(p.GetFileOutlinePath(file), dir + "/outline");
  EXPECT_EQ(p.GetFileSourcePath(file), dir + "/source");
  EXPECT_EQ(p.GetFileSummaryPath(file), dir + "/summary.xml");
  EXPECT_EQ(p.GetRegistryPath(), "data/files.json");
  EXPECT_EQ(p.GetChatFilesPath("abc"), "data/chats/abc/chat-files.json");
  EXPECT_NE(p.GetFileDir("D:\\Docs\\a.txt"), p.GetFileDir("d:\\docs\\a.txt"));
}

TEST(DataPaths, OverlongNamesGetShortenedUniqueFolders) {
  testing::TempDir tmp;
  DataPaths p = NewDataPaths(tmp.path());
  // Flattened, this is 120 + 1 + 150 + 1 + 10 = 282 bytes, more than the 255 that common Linux
  // file systems allow in one name.
  std::string deep = "/" + std::string(120, 'a') + "/" + std::string(150, 'b') + "/文件.txt";
  std::string other = deep + "x";
  std::string name = std::filesystem::path(p.GetFileDir(deep)).filename().string();
  EXPECT_LE(name.size(), kMaxNameBytes);
  // The hash of the full path inside the shortened name keeps long paths with the same beginning,
  // such as deep and other, in separate folders.
  EXPECT_NE(name.find(pathHash(deep)), std::string::npos);
  EXPECT_NE(p.GetFileDir(deep), p.GetFileDir(other));
  ASSERT_TRUE(p.InitFileDir(deep));
  ASSERT_TRUE(WriteFile(p.GetChunksJSONPath(deep), "{}"));
  std::string short_path = "/a/b.txt";
  EXPECT_EQ(std::filesystem::path(p.GetFileDir(short_path)).filename(), "a_b.txt");
}

TEST(InitDataDir, CreatesAndIsIdempotent) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/nested/data";
  auto p = InitDataDir(root);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/files"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/chats"));
  EXPECT_TRUE(InitDataDir(root));

  // A regular file in the place of a parent directory makes creation fail even for root, which a
  // permission change would not.
  tmp.Write("blocker", "x");
  auto bad = InitDataDir(tmp.path() + "/blocker/data");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("create data dir " + tmp.path() + "/blocker/data/files: ", 0),
            0u)
      << bad.error().message;
}

TEST(ConversationID, RefusesUnsafeIds) {
  // Device names are refused as whole names in any case, also with an extension or a trailing
  // space, so "con1" and "COM0x" pass while "Com1" and "nul.txt" below do not.
  for (std::string id : {"abc123", "default", "a.b", "会话-1", "con1", "COM0x"}) {
    EXPECT_TRUE(ValidateConversationID(id)) << id;
  }
  for (std::string id : std::vector<std::string>{
           "", ".", "..", "a/b", "a\\b", "x\ny", std::string("a\0b", 3), "a<b", "a:b", "a\"b",
           "a|b", "a?b", "a*b", "CON", "nul.txt", "Com1", "LPT9.x", "aux "}) {
    auto s = ValidateConversationID(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message.rfind("invalid conversation id \"", 0), 0u);
  }
}

TEST(WriteFile, CreatesParentsAndReplacesWhole) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/a/b/c.json";
  ASSERT_TRUE(WriteFile(path, "first content"));
  ASSERT_TRUE(WriteFile(path, "second"));
  EXPECT_EQ(ReadWholeFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once; with 022 the
  // expected mode is 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path() + "/a/b")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  EXPECT_FALSE(WriteFile(tmp.path() + "/a/b/c.json/inside", "x"));
}

}  // namespace
}  // namespace quirevo
