/*
 * Checks the completion of a typed path: the text up to the last slash names the folder to list,
 * and the rest filters its entries by prefix. The fixture builds one small tree, and the tests
 * compare the listing's order, kinds, sizes and cut. Two tests change the working directory or
 * HOME, which belong to the whole process, so they put them back before asserting.
 */
#include "service/path_completion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server_process.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// Turns each entry into d:name or f:name in the order given, so that one comparison covers order
// and kind.
std::vector<std::string> Names(const PathCompletion& c) {
  std::vector<std::string> out;
  for (const PathEntry& e : c.entries) out.push_back((e.is_folder ? "d:" : "f:") + e.name);
  return out;
}

class PathCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("lib/Report.md", "12345");
    dir_.Write("lib/readme.txt", "x");
    dir_.Write("lib/zeta/inner.md", "x");
    dir_.Write("lib/Recipes/soup.md", "x");
    dir_.Write("lib/.secret", "x");
    dir_.Write("lib/.config/x", "x");
    // A link to a folder is listed as a folder, while the dangling one below appears in no
    // listing, not even with hidden entries.
    fs::create_symlink(dir_.path() + "/lib/zeta", dir_.path() + "/lib/linked");
    fs::create_symlink(dir_.path() + "/lib/missing", dir_.path() + "/lib/broken");
  }
  testing::TempDir dir_;
};

TEST_F(PathCompletionTest, ListsOneFolderFoldersFirstWithKindsAndSizes) {
  struct Case {
    std::string prefix;
    bool hidden;
    std::vector<std::string> names;
  };
  const std::string lib = dir_.path() + "/lib/";
  // Folders come first, and case is ignored both in matching and in sorting: re finds Recipes, and
  // readme.txt precedes Report.md although a byte comparison would put the capital first.
  const Case cases[] = {
      {lib, false, {"d:linked", "d:Recipes", "d:zeta", "f:readme.txt", "f:Report.md"}},
      {lib + "re", false, {"d:Recipes", "f:readme.txt", "f:Report.md"}},
      {lib + "REP", false, {"f:Report.md"}},
      {lib + "zeta/", false, {"f:inner.md"}},
      {lib,
       true,
       {"d:.config", "d:linked", "d:Recipes", "d:zeta", "f:.secret", "f:readme.txt",
        "f:Report.md"}},
      // Typing the dot asks for hidden entries.
      {lib + ".s", false, {"f:.secret"}},
      {lib + "nothing", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + (c.hidden ? " (hidden)" : ""));
    auto r = CompletePath(c.prefix, c.hidden, 100);
    ASSERT_TRUE(r) << r.error().message;
    // The folder comes back without its final slash: for a prefix ending in lib/re, the text up to
    // the last slash ends in lib/, which is the folder plus one slash.
    EXPECT_EQ(r->folder + "/", c.prefix.substr(0, c.prefix.find_last_of('/') + 1));
    EXPECT_EQ(Names(*r), c.names);
    EXPECT_FALSE(r->truncated);
  }
  auto r = CompletePath(lib + "Rep", false, 100).value();
  ASSERT_EQ(r.entries.size(), 1u);
  // The size is in bytes: SetUp wrote the five characters 12345.
  EXPECT_EQ(r.entries[0].size, 5);
}

TEST_F(PathCompletionTest, RelativePrefixesStartAtTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto dotted = CompletePath("./lib/zeta/in", false, 100);
  auto bare = CompletePath("li", false, 100);
  // Restored before the first ASSERT, which would leave the test early on failure and keep later
  // tests in a folder that is then deleted.
  fs::current_path(before);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->folder, dir_.path() + "/lib/zeta");
  EXPECT_EQ(Names(*dotted), (std::vector<std::string>{"f:inner.md"}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->folder, dir_.path());
  EXPECT_EQ(Names(*bare), (std::vector<std::string>{"d:lib"}));
}

TEST_F(PathCompletionTest, TildeIsTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string before = saved != nullptr ? saved : "";
  ::setenv("HOME", (dir_.path() + "/lib").c_str(), 1);
  auto home = CompletePath("~/Re", false, 100);
  auto inside = CompletePath("~/zeta/", false, 100);
  auto other = CompletePath("~lib/", false, 100);  // "~name" is no home folder: taken as written
  ::setenv("HOME", before.c_str(), 1);
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(home->folder, dir_.path() + "/lib");
  EXPECT_EQ(Names(*home), (std::vector<std::string>{"d:Recipes", "f:readme.txt", "f:Report.md"}));
  ASSERT_TRUE(inside);
  EXPECT_EQ(Names(*inside), (std::vector<std::string>{"f:inner.md"}));
  EXPECT_FALSE(other);
}

TEST_F(PathCompletionTest, CutsLongListingsAndRefusesWhatIsNoFolder) {
  auto cut = CompletePath(dir_.path() + "/lib/", false, 2);
  ASSERT_TRUE(cut);
  // The limit applies after sorting: of five visible entries the first two in listing order
  // remain, and truncated tells that there were more.
  EXPECT_EQ(Names(*cut), (std::vector<std::string>{"d:linked", "d:Recipes"}));
  EXPECT_TRUE(cut->truncated);

  // The first prefix names a folder that does not exist; the second has a slash after a regular
  // file, which makes the file the folder to list. Both get the same error.
  for (std::string prefix : {dir_.path() + "/nowhere/x", dir_.path() + "/lib/Report.md/"}) {
    SCOPED_TRACE(prefix);
    auto r = CompletePath(prefix, false, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("no such folder ", 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace quirevo
