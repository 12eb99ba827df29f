#include "service/path_extractor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server_process.h"

namespace quirevo {
namespace {

TEST(ExtractPaths, FindsReferences) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    bool has_all;
  };
  const Case cases[] = {
      {"@./docs/a.md 总结一下", {"./docs/a.md"}, false},
      {"@docs/readme.md，请总结", {"docs/readme.md，请总结"}, false},
      {"@file.txt @a/ @C:\\", {}, false},
      {"@C:/x/y.txt @C:\\x\\y.txt @/abs/x @..\\up\\f.txt",
       {"C:/x/y.txt", "C:\\x\\y.txt", "/abs/x", "..\\up\\f.txt"},
       false},
      {"x@y/z.md", {"y/z.md"}, false},
      {"@@x/y", {"@x/y"}, false},
      {"@a/b @a/b", {"a/b"}, false},
      {"总结 @all", {}, true},
      {"总结 @all   ", {}, true},
      {"@all 文件", {}, true},
      {"@all.", {}, true},
      {"总结@all，谢谢", {}, true},
      {"x@allmail.com", {}, false},
      {"mail a@all.org now", {}, false},
      {"@all/docs/a.md", {"all/docs/a.md"}, false},
      {"foo@allbar", {}, false},
      {"@allfiles/x.md", {"allfiles/x.md"}, false},
      {"x@全部y", {}, true},
      {"@/a\u3000b\tc", {"/a\u3000b"}, false},
      {"@/a\vb", {"/a\vb"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExtractedPaths got = ExtractPaths(c.text);
    EXPECT_EQ(got.refs, c.want);
    EXPECT_EQ(got.has_all, c.has_all);
  }
}

// A megabyte of short references, every one different and each written twice: an extraction
// that compared each reference with all earlier ones would take minutes here.
TEST(ExtractPaths, MegabyteMessageOfReferences) {
  std::string text;
  size_t distinct = 0;
  while (text.size() < (size_t{1} << 20)) {
    std::string ref = "@d/" + std::to_string(distinct++);
    text += ref + " 和 " + ref + "\n";
  }
  ExtractedPaths found = ExtractPaths(text);
  ASSERT_EQ(found.refs.size(), distinct);
  EXPECT_EQ(found.refs.front(), "d/0");
  EXPECT_EQ(found.refs.back(), "d/" + std::to_string(distinct - 1));
  std::string cleaned = CleanPaths(text);
  // Each reference leaves its name: "@d/7" becomes "7".
  EXPECT_EQ(cleaned.size(), text.size() - distinct * 2 * std::string("@d/").size());

  // One megabyte without a blank: a single reference that runs to the end.
  std::string unbroken(size_t{1} << 20, 'x');
  unbroken.replace(0, 3, "@a/");
  EXPECT_EQ(ExtractPaths(unbroken).refs, std::vector<std::string>{unbroken.substr(1)});

  // A megabyte of long references of short names, each followed by full-width punctuation:
  // thousands of prefixes per reference that could be the file. Trying each of them took
  // more than a minute here.
  std::string names;
  while (names.size() < 4000) names += "，/";
  std::string dense;
  size_t count = 0;
  while (dense.size() < (size_t{1} << 20))
    dense += "@d" + std::to_string(count++) + "/" + names + " ";
  EXPECT_EQ(ExtractPaths(dense).refs.size(), count);
  std::string each_name;
  for (size_t i = 0; i < count; ++i) each_name += "， ";
  EXPECT_EQ(CleanPaths(dense), each_name);
}

// Chinese text goes on right after a path; the path ends before the full-width punctuation
// when what comes before it exists, and the rest stays in the message.
TEST(ExtractPaths, FullWidthPunctuationAfterAPath) {
  testing::TempDir dir;
  const std::string d = dir.path();
  std::string readme = dir.Write("docs/readme.md", "x");
  std::string dense;  // a sentence dense with punctuation: dozens of longer prefixes to try first
  for (int i = 0; i < 60; ++i) dense += "，好";
  std::string brackets = dir.Write("docs/报告（终稿）.md", "x");
  std::string comma = dir.Write("docs/a，b.md", "x");
  struct Case {
    std::string text;
    std::vector<std::string> refs;
    std::string cleaned;
  };
  const Case cases[] = {
      {"@" + readme + "，请总结", {readme}, "readme.md，请总结"},
      {"总结@" + readme + "。", {readme}, "总结readme.md。"},
      {"看@" + readme + "）和@" + brackets + "，好吗？",
       {readme, brackets},
       "看readme.md）和报告（终稿）.md，好吗？"},
      {"@" + comma + "，总结", {comma}, "a，b.md，总结"},  // the longest existing prefix
      {"@" + comma, {comma}, "a，b.md"},                   // exists as written: never cut
      {"@" + d + "/docs，看看", {d + "/docs"}, "docs，看看"},
      {"@" + d + "/docs/nope.md，请总结", {d + "/docs/nope.md，请总结"}, "nope.md，请总结"},
      {"@" + readme + "x，请总结", {readme + "x，请总结"}, "readme.mdx，请总结"},
      {"@" + readme + dense, {readme}, "readme.md" + dense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractPaths(c.text).refs, c.refs);
    EXPECT_EQ(CleanPaths(c.text), c.cleaned);
  }
}

// References as people type them: sentence punctuation after the path, quotes around a name
// with spaces, "~/" for the home folder. A path that exists as written is never cut.
TEST(ExtractPaths, ReferencesAsTyped) {
  testing::TempDir dir;
  const std::string d = dir.path();
  std::string spec = dir.Write("docs/spec.pdf", "x");
  std::string a = dir.Write("docs/a.pdf", "x");
  std::string dotted = dir.Write("docs/v1.", "x");  // a name that ends in a dot
  std::string paren = dir.Write("docs/x(1)", "x");  // one that ends in a bracket
  std::string spaced = dir.Write("docs/My Report.docx", "x");
  struct Case {
    std::string text;
    std::vector<std::string> refs;
    std::string cleaned;
  };
  const Case cases[] = {
      {"What is in @" + spec + "?", {spec}, "What is in spec.pdf?"},
      {"@" + a + ", @" + spec + " and @" + a + ".", {a, spec}, "a.pdf, spec.pdf and a.pdf."},
      {"(@" + spec + ")", {spec}, "(spec.pdf)"},
      {"(@" + spec + ").", {spec}, "(spec.pdf)."},
      {"He said \"@" + spec + "?\"", {spec}, "He said \"spec.pdf?\""},
      {"[@" + spec + "]; {@" + a + "}!", {spec, a}, "[spec.pdf]; {a.pdf}!"},
      {"'@" + spec + "':", {spec}, "'spec.pdf':"},
      {"@" + dotted, {dotted}, "v1."},         // exists as written
      {"@" + dotted + ".", {dotted}, "v1.."},  // the longest existing prefix wins
      {"(@" + paren + ")", {paren}, "(x(1))"},
      {"@" + d + "/docs/none.pdf?", {d + "/docs/none.pdf"}, "none.pdf?"},  // not found: cut too
      {"@\"" + spaced + "\" please", {spaced}, "My Report.docx please"},
      {"@'" + spaced + "'?", {spaced}, "My Report.docx?"},
      {"@\"docs/My Report.docx\"", {"docs/My Report.docx"}, "My Report.docx"},
      {"@\"unclosed and @" + a + ".", {a}, "@\"unclosed and a.pdf."},
      {"@\"\" @'' @\"x\ny\"", {}, "@\"\" @'' @\"x\ny\""},
      {"@~/notes/a.md ok", {"~/notes/a.md"}, "a.md ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractPaths(c.text).refs, c.refs);
    EXPECT_EQ(CleanPaths(c.text), c.cleaned);
  }
}

TEST(ResolvePath, HomeFolder) {
  testing::TempDir dir;
  std::string file = dir.Write("notes/a.md", "x");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto got = ResolvePath("~/notes/a.md");
  auto home = ResolvePath("~");
  // Punctuation after a path in the home folder is cut like any other.
  auto refs = ExtractPaths("see @~/notes/a.md.").refs;
  if (old) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(got.path, file);
  EXPECT_EQ(home.path, dir.path());
  EXPECT_TRUE(home.is_dir);
  EXPECT_EQ(refs, std::vector<std::string>{"~/notes/a.md"});
}

TEST(CleanPaths, RemovesMarkersAndReferences) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"@./docs/a.md 总结一下", "a.md 总结一下"},
      {"@./docs/ 和 @~/x/ 看", "docs 和 x 看"},
      {"@all.", "."},
      {"foo@allbar", "foo@allbar"},
      {"x@allmail.com", "x@allmail.com"},
      {"总结 @all", "总结 "},
      {"@all 文件", " 文件"},
      {"看 @全部", "看 "},
      {"@allfiles/x.md", "x.md"},
      {"a @/x/y b", "a y b"},
      {"@\"My Docs/a b.md\" 和 @'c d.md'", "a b.md 和 c d.md"},
      {"no refs here", "no refs here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CleanPaths(c.text), c.want);
  }
}

TEST(ResolvePath, FilesFoldersAndMissing) {
  testing::TempDir dir;
  std::string file = dir.Write("docs/a.md", "x");
  auto f = ResolvePath(dir.path() + "/docs/../docs//a.md");
  EXPECT_EQ(f.path, file);
  EXPECT_FALSE(f.is_dir);
  auto d = ResolvePath(dir.path() + "/docs/");
  EXPECT_EQ(d.path, dir.path() + "/docs");
  EXPECT_TRUE(d.is_dir);
  auto missing = ResolvePath(dir.path() + "/nope.md");
  EXPECT_EQ(missing.path, "");
  EXPECT_FALSE(missing.is_dir);
  EXPECT_EQ(missing.problem, "not found");
  EXPECT_EQ(ResolvePath(file + "/below").problem, "not found");
  EXPECT_EQ(f.problem, "");

  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = ResolvePath("./docs/a.md");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(rel.path, file);
}

}  // namespace
}  // namespace quirevo
