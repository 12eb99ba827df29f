#include "service/file_listing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server_process.h"
#include "service/store_exclusion.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// Runs ListFiles with the working directory (where ignore_path.txt lives) set to dir.
std::vector<std::string> ListIn(const std::string& cwd, const std::string& folder) {
  auto old = fs::current_path();
  fs::current_path(cwd);
  auto out = ListFiles(folder);
  fs::current_path(old);
  return out;
}

TEST(ListFiles, ByteOrderAllDepthsListableOnly) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/docs";
  for (const char* f : {"b.txt", "A.md", "a/x.txt", "Notes.TXT", "Report.PDF", "README",
                        "archive.zip", "photo.png", "deep/er/z.csv", "icon.svg"}) {
    tmp.Write(std::string("docs/") + f, "x");
  }
  auto got = ListIn(tmp.path(), root);
  std::vector<std::string> want = {root + "/A.md",     root + "/Notes.TXT", root + "/Report.PDF",
                                   root + "/a/x.txt",  root + "/b.txt",     root + "/deep/er/z.csv",
                                   root + "/photo.png"};
  EXPECT_EQ(got, want);
}

TEST(ListFiles, IgnoreRules) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/p";
  for (const char* f : {"node_modules/m.js", "src/node_modules/n.js", "a.log", "B.Log", "build",
                        "Build/b.txt", "keep.md", "test*", "testx.md", "logs.log/inner.txt"}) {
    tmp.Write(std::string("p/") + f, "x");
  }
  tmp.Write("ignore_path.txt",
            "  # note\nnode_modules/\n*.LOG\r\nbuild\na/b/\ntest*\n/keep.md\na # b\n");
  auto got = ListIn(tmp.path(), root);
  std::vector<std::string> want = {root + "/Build/b.txt", root + "/keep.md", root + "/testx.md"};
  EXPECT_EQ(got, want);

  tmp.Write("ignore_path.txt", "p/\n");
  EXPECT_TRUE(ListIn(tmp.path(), root).empty()) << "the listed folder's own name matched";
}

TEST(ListFiles, DoesNotFollowLinks) {
  testing::TempDir tmp;
  tmp.Write("outside/secret.txt", "x");
  tmp.Write("docs/a.txt", "x");
  fs::create_directory_symlink(tmp.path() + "/outside", tmp.path() + "/docs/link");
  fs::create_directory_symlink(tmp.path() + "/docs", tmp.path() + "/docs-link");
  EXPECT_EQ(ListIn(tmp.path(), tmp.path() + "/docs"),
            std::vector<std::string>{tmp.path() + "/docs/a.txt"});
  // The named folder itself is followed when it is a link; the link inside it still is not.
  EXPECT_EQ(ListIn(tmp.path(), tmp.path() + "/docs-link"),
            std::vector<std::string>{tmp.path() + "/docs-link/a.txt"});
}

TEST(ListFiles, LeavesOutTheDataDirectory) {
  testing::TempDir tmp;
  tmp.Write("work/a.md", "x");
  tmp.Write("work/data/files/ab/chunks.json", "{}");
  tmp.Write("work/data/files.json", "{}");
  tmp.Write("work/sub/data/b.md", "x");  // another folder that happens to be called data
  std::string work = tmp.path() + "/work";
  fs::create_directory_symlink(work, tmp.path() + "/work-link");
  StoreExclusion exclusion(work + "/data");
  struct Case {
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {work, {work + "/a.md", work + "/sub/data/b.md"}},
      // Reached under another spelling, the data directory is known by its identity.
      {tmp.path() + "/work-link",
       {tmp.path() + "/work-link/a.md", tmp.path() + "/work-link/sub/data/b.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    auto got = ListFiles(c.folder, &exclusion);
    fs::current_path(old);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(ListIn(tmp.path(), work).size(), 4u) << "without an exclusion everything is listed";
}

TEST(StoreExclusion, RefusesTheServersOwnFiles) {
  testing::TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::string registry = tmp.Write("data/files.json", "{}");
  std::string user = tmp.Write("docs/a.md", "x");
  std::string lock = tmp.Write("docs/a.md.lock", "quirevo-flock\n");
  std::string yarn = tmp.Write("docs/yarn.lock", "# yarn lockfile v1\n");
  std::string temp = tmp.Write("docs/a.md.tmp-42-7", "{}");
  fs::create_directory_symlink(data, tmp.path() + "/docs/store");
  StoreExclusion exclusion(tmp.path() + "/docs/../data/");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {data, "inside the data directory"},
      {registry, "inside the data directory"},
      {tmp.path() + "/docs/store/files.json", "inside the data directory"},
      {tmp.path() + "/data-old", ""},
      {user, ""},
      {lock, "a lock file of the index"},
      {yarn, ""},
      {temp, "a temporary file of the index"},
      {tmp.path() + "/docs/a.md.tmp-x-7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exclusion.RefusalReason(c.path), c.want);
  }
}

TEST(LoadIgnorePatterns, MissingFileAndTrimming) {
  testing::TempDir tmp;
  EXPECT_TRUE(loadIgnorePatterns(tmp.path() + "/none.txt").empty());
  std::string f = tmp.Write("i.txt", " a \n#c\n\n\tb/\r\n");
  EXPECT_EQ(loadIgnorePatterns(f), (std::vector<std::string>{"a", "b/"}));
}

TEST(ExtensionTests, PlainTextAndDocuments) {
  EXPECT_TRUE(IsPlainTextFile("data.CSV"));
  EXPECT_TRUE(IsPlainTextFile("x.h"));
  EXPECT_FALSE(IsPlainTextFile("x.pdf"));
  EXPECT_FALSE(IsPlainTextFile("Makefile"));
  EXPECT_FALSE(IsPlainTextFile("C:\\docs.old\\readme"));
  EXPECT_TRUE(IsDocumentFile("a.PPTX"));
  EXPECT_TRUE(IsDocumentFile("a.doc"));
  EXPECT_FALSE(IsDocumentFile("a.txt"));
  // Images are read by OCR.
  for (const char* image :
       {"scan.png", "p.JPG", "p.jpeg", "fax.tif", "fax.TIFF", "b.bmp", "w.webp"}) {
    EXPECT_TRUE(IsDocumentFile(image)) << image;
  }
  EXPECT_FALSE(IsDocumentFile("logo.svg"));
}

}  // namespace
}  // namespace quirevo
