#include <filesystem>

#include <gtest/gtest.h>

#include "server_process.h"
#include "service/file_listing.h"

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
  std::vector<std::string> want = {root + "/A.md",    root + "/Notes.TXT",
                                   root + "/Report.PDF", root + "/a/x.txt",
                                   root + "/b.txt",   root + "/deep/er/z.csv",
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
  EXPECT_TRUE(ListIn(tmp.path(), tmp.path() + "/docs-link").empty());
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
  for (const char* image : {"scan.png", "p.JPG", "p.jpeg", "fax.tif", "fax.TIFF", "b.bmp", "w.webp"}) {
    EXPECT_TRUE(IsDocumentFile(image)) << image;
  }
  EXPECT_FALSE(IsDocumentFile("logo.svg"));
}

}  // namespace
}  // namespace quirevo
