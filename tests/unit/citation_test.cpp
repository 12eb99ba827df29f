/*
 * Checks how a byte range of a text is turned into the lines and pages quoted in a citation.
 * CiteRange counts line feeds for lines and form feeds for pages, and gives pages only when the
 * text contains a page break. AddCitationJson then writes the result as pairs of first and last.
 */
#include "service/citation.h"

#include <gtest/gtest.h>

namespace quirevo {

// GoogleTest finds this by argument-dependent lookup, so it stands beside Span and not in the
// unnamed namespace below.
void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.first << ", " << s.last << "]"; }

namespace {

TEST(CiteRange, LinesAndPagesOfARange) {
  // Three pages as pdftotext leaves them: a form feed starts each page after the first.
  const std::string text =
      "Title\n"            // line 1, page 1   bytes 0-5
      "first page body\n"  // line 2, page 1   bytes 6-21
      "\fsecond page\n"    // line 3, page 2   bytes 22-34
      "more of two\n"      // line 4, page 2   bytes 35-46
      "\fthird page\n";    // line 5, page 3   bytes 47-58
  struct Case {
    std::string name;
    int64_t start, end;
    Span lines;
    Span pages;
  };
  const Case cases[] = {
      {"first line", 0, 5, {1, 1}, {1, 1}},
      {"first line with its line feed", 0, 6, {1, 1}, {1, 1}},
      {"whole first page with the break after it", 0, 23, {1, 2}, {1, 1}},
      {"starting at the break before a page", 21, 35, {3, 3}, {2, 2}},
      {"across a break", 10, 40, {2, 4}, {1, 2}},
      {"everything", 0, 59, {1, 5}, {1, 3}},
      {"past the end is clamped", 48, 1000, {5, 5}, {3, 3}},
      {"only white space is cited where it lies", 21, 23, {2, 3}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Citation got = CiteRange(text, c.start, c.end);
    EXPECT_EQ(got.lines, c.lines);
    ASSERT_TRUE(got.pages);
    EXPECT_EQ(*got.pages, c.pages);
  }
}

TEST(CiteRange, PagesOnlyWhereTheTextHasPageBreaks) {
  std::string notes;
  for (int i = 1; i <= 200; ++i) notes += "note " + std::to_string(i) + "\n";
  size_t start = notes.find("note 120\n");
  // This offset is the first byte after note 168, so the last cited line is 168.
  size_t end = notes.find("note 169\n");
  Citation got = CiteRange(notes, static_cast<int64_t>(start), static_cast<int64_t>(end));
  EXPECT_EQ(got.lines, (Span{120, 168}));
  EXPECT_FALSE(got.pages);

  Citation empty = CiteRange("", 0, 0);
  EXPECT_EQ(empty.lines, (Span{1, 1}));
  EXPECT_FALSE(empty.pages);
}

TEST(CiteRange, JsonForm) {
  Json item = Json::object();
  AddCitationJson(item, Citation{{3, 9}, Span{2, 3}});
  EXPECT_EQ(WriteJSON(item), R"({"lines":[3,9],"page":[2,3]})");
  Json plain = Json::object();
  // Without pages the "page" key is left out, not written as null.
  AddCitationJson(plain, Citation{{120, 168}, std::nullopt});
  EXPECT_EQ(WriteJSON(plain), R"({"lines":[120,168]})");
}

}  // namespace
}  // namespace quirevo
