/*
 * Checks that ConvertDocument runs an outside program on a document and returns either its
 * standard output or one error message. The first group of tests swaps in small shell scripts, so
 * that what the program is handed, how its error stream is read and where its limits bite can be
 * tested without a real document. The QuirevoConvert group then runs the real converter on
 * documents made on the spot: Office files, PDFs and pictures. Pages or slides come back as one
 * text separated by form feeds, which Pages splits again. Settings travel through the process
 * environment, so a test that changes a variable removes it before the first assertion that could
 * return early.
 */
#include "service/converter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "server_process.h"
#include "test_documents.h"
#include "util/process.h"

namespace quirevo {
namespace {

// Writes an executable shell script and returns its path, to stand where the converter program
// would. The #! line and the 0755 mode are both needed for it to be run directly by path.
std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The script fills its error stream with 3,000,000 bytes before it writes the bulk of its output.
// That is more than a pipe holds, so a caller that read standard output to its end first would
// leave both sides waiting for each other. The blank in the path shows that it arrives as one
// argument and is not split by a shell.
TEST(ConvertDocument, PassesPathAndEnvironmentAndReadsEverything) {
  testing::TempDir dir;
  std::string tool = Script(dir, "conv",
                            "printf 'env=%s arg=%s\\n' \"$PYTHONUTF8\" \"$1\"\n"
                            "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 10000000 /dev/zero | tr '\\0' o\n");
  auto out = ConvertDocument(tool, "/docs/a b.pdf");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->rfind("env=1 arg=/docs/a b.pdf\n", 0), 0u);
  // The first line is 24 bytes: "env=1 " is 6, "arg=" is 4, "/docs/a b.pdf" is 13 and the line
  // feed is 1. The exact total shows that nothing was cut off and that none of the error stream
  // was mixed in.
  EXPECT_EQ(out->size(), 24u + 10000000u);
}

// The tool prints its whole environment, so whatever the child was given shows up in the output.
// Both variables are really set in this process while it runs; otherwise their absence would prove
// nothing.
TEST(ConvertDocument, NeverSeesTheCredentials) {
  testing::TempDir dir;
  ::setenv("DEEPSEEK_API_KEY", "sk-converter-must-not-see", 1);
  ::setenv("QUIREVO_API_TOKEN", "token-converter-must-not-see", 1);
  std::string tool = Script(dir, "env", "env\n");
  auto out = ConvertDocument(tool, "/d/a.pdf");
  ::unsetenv("DEEPSEEK_API_KEY");
  ::unsetenv("QUIREVO_API_TOKEN");
  ASSERT_TRUE(out) << out.error().message;
  // Finding a variable the child should have shows that the environment was printed at all, which
  // gives the next check its meaning.
  EXPECT_NE(out->find("PYTHONUTF8=1"), std::string::npos);
  EXPECT_EQ(out->find("must-not-see"), std::string::npos) << *out;
}

// The tool is a plain cat, so following the link would put PRIVATE in the result. The link sits in
// the same directory as the real document and has an ordinary name: nothing but its being a link
// sets it apart.
TEST(ConvertDocument, IsNeverHandedALink) {
  testing::TempDir dir;
  // The converter would print whatever file it is given.
  std::string tool = Script(dir, "cat", "cat \"$1\"\n");
  std::string key = dir.Write("private/key.pdf", "PRIVATE");
  std::string doc = dir.Write("docs/real.pdf", "REPORT");
  std::string link = dir.path() + "/docs/report.pdf";
  std::filesystem::create_symlink(key, link);
  auto out = ConvertDocument(tool, link);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "markitdown failed for " + link + ": a symbolic link, not followed");
  // The same tool reads a regular file without trouble, so the refusal above comes from the link
  // and not from the script.
  auto real = ConvertDocument(tool, doc);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(*real, "REPORT");
}

// Two kinds of failure: a program that runs and exits with 3, and one that cannot be started. For
// the first, the message takes the last line of the error stream, "cannot read it", and leaves out
// "first line".
TEST(ConvertDocument, FailuresNameTheFileAndCause) {
  testing::TempDir dir;
  std::string tool =
      Script(dir, "fails", "echo 'first line' >&2\necho 'cannot read it' >&2\nexit 3\n");
  auto bad = ConvertDocument(tool, "/d/x.docx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "markitdown failed for /d/x.docx: exit status 3: cannot read it");
  auto missing = ConvertDocument(dir.path() + "/none", "/d/x.docx");
  ASSERT_FALSE(missing);
  // Just the beginning is compared, because the words after "exec: " are left open here.
  EXPECT_EQ(missing.error().message.rfind("markitdown failed for /d/x.docx: exec: ", 0), 0u)
      << missing.error().message;
}

// Two limits, each tried with a script that would otherwise go on: one sleeps past a timeout of 1
// s, the other prints without end against a limit of 4096 bytes.
TEST(ConvertDocument, LimitsEndAConverterThatHangsOrFloods) {
  testing::TempDir dir;
  DocumentConverter hangs(Script(dir, "hangs", "echo 'progress: page 1 of 9' >&2\nsleep 60\n"));
  hangs.timeout_seconds = 1;
  std::vector<std::string> said;
  // Lines of the error stream that begin with "progress: " reach this callback without that
  // prefix, so "progress: page 1 of 9" is recorded as "page 1 of 9".
  hangs.on_progress = [&](std::string_view line) { said.emplace_back(line); };
  auto started = std::chrono::steady_clock::now();
  auto late = ConvertDocument(hangs, "/d/scan.pdf");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "markitdown failed for /d/scan.pdf: timed out after 1 s (CONVERT_TIMEOUT)");
  // Waiting for the sleep to finish would take 60 s. Ten seconds tells the two cases apart and
  // still leaves a slow machine room beyond the 1 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(said, std::vector<std::string>{"page 1 of 9"});

  DocumentConverter floods(Script(dir, "floods", "yes 'endless text'\n"));
  floods.max_output_bytes = 4096;
  auto big = ConvertDocument(floods, "/d/big.docx");
  ASSERT_FALSE(big);
  // The text says "more than" because the output is endless and has no total to report. Unlike the
  // other failures, this one does not name the document.
  EXPECT_EQ(big.error().message, "too large to index: more than 4096 bytes, limit 4096");
}

// The last line of the error stream is the reason for a failure unless it is a progress line; here
// the line before it is the one reported.
TEST(ConvertDocument, ProgressLinesAreNotTheReasonForAFailure) {
  testing::TempDir dir;
  std::string tool = Script(dir, "fails",
                            "echo 'tesseract is missing' >&2\n"
                            "echo 'progress: page 2 of 2' >&2\nexit 1\n");
  auto bad = ConvertDocument(tool, "/d/x.pdf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "markitdown failed for /d/x.pdf: exit status 1: tesseract is missing");
}

// Documents made with Debian's tools (pandoc, Python's zip support) and by hand (PDF).
class QuirevoConvert : public ::testing::Test {
 protected:
  // Converts with the real converter and returns the text. A failure is recorded with EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value; the caller
  // then goes on with an empty text.
  std::string Convert(const std::string& path) {
    auto out = ConvertDocument(QUIREVO_CONVERT, path);
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or("");
  }
  // gtest builds a new fixture for each test, so equal file names in different tests do not meet.
  testing::TempDir dir_;
};

// Pandoc makes the document from Markdown, and the heading and the bold marks have to survive the
// way back.
TEST_F(QuirevoConvert, Docx) {
  std::string md = dir_.Write("in.md", "# 合同条款\n\nPayment is due in **30 days**.\n");
  std::string docx = dir_.path() + "/contract.docx";
  auto made = RunProcess({"pandoc", md, "-o", docx});
  ASSERT_TRUE(made && made->exit_status == 0);
  std::string text = Convert(docx);
  EXPECT_NE(text.find("# 合同条款"), std::string::npos) << text;
  EXPECT_NE(text.find("Payment is due in **30 days**."), std::string::npos) << text;
}

// Builds a one-page PDF by hand. Its cross-reference table holds byte positions, so they are noted
// while the text grows and not written as constants.
TEST_F(QuirevoConvert, Pdf) {
  std::string content = "BT /F1 24 Tf 72 700 Td (Hello from a PDF) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The position has to be taken before the object is appended: the table points at the start of
    // "N 0 obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Six entries are the five objects plus the free entry 0 written here. An added object changes
  // this count and the /Size in the trailer as well.
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  // The format wants entries of exactly 20 bytes: 10 digits, a blank, 5 digits, a blank, the
  // letter, a blank and a line feed. The blank before the line feed is part of that length.
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string path = dir_.Write("hello.pdf", pdf);
  EXPECT_NE(Convert(path).find("Hello from a PDF"), std::string::npos);
}

TEST_F(QuirevoConvert, XlsxAsMarkdownTable) {
  // A minimal workbook zipped by a Python script. Cells marked t="s" hold an index into the shared
  // strings, so 0, 1 and 2 read as Item, Cost and Milk. B2 has no such mark, and its 3 is the
  // number itself.
  std::string maker = dir_.Write("make_xlsx.py", R"(import sys, zipfile
files = {
 "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>',
 "_rels/.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 "xl/workbook.xml": '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Budget" sheetId="1" r:id="rId1"/></sheets></workbook>',
 "xl/_rels/workbook.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
 "xl/sharedStrings.xml": '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3"><si><t>Item</t></si><si><t>Cost</t></si><si><t>Milk</t></si></sst>',
 "xl/worksheets/sheet1.xml": '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>3</v></c></row></sheetData></worksheet>',
}
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data in files.items():
        z.writestr(name, data)
)");
  std::string xlsx = dir_.path() + "/budget.xlsx";
  auto made = RunProcess({"/usr/bin/python3", maker, xlsx});
  ASSERT_TRUE(made && made->exit_status == 0) << (made ? made->stderr_text : "");
  EXPECT_EQ(Convert(xlsx), "## Budget\n\n| Item | Cost |\n|---|---|\n| Milk | 3 |\n");
}

// Splits at form feeds, which stand between pages: "a\fb" gives "a" and "b". There is one page
// more than there are form feeds, so an empty text gives one empty page and a form feed at the end
// would add an empty last one.
std::vector<std::string> Pages(const std::string& text) {
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1) {
    pages.push_back(text.substr(start, ff - start));
  }
  pages.push_back(text.substr(start));
  return pages;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Pages 1 and 4 of the PDF carry text, pages 2 and 3 just a picture, one in English and one in
// Chinese. The result has to keep the page order although the text comes from two sources.
TEST_F(QuirevoConvert, PagesWithoutTextAreReadByOcrInEnglishAndChinese) {
  std::string english = dir_.path() + "/en.png";
  std::string chinese = dir_.path() + "/zh.png";
  ASSERT_TRUE(testing::RenderTextImage("Invoice 4711 is due on 12 March.\nThe total is 980 euros.",
                                       english));
  ASSERT_TRUE(testing::RenderTextImage("合同的付款期限是三十天。\n违约金为百分之五。", chinese));
  std::string pdf = dir_.path() + "/mixed.pdf";
  ASSERT_TRUE(testing::WritePdf(pdf, {{{"Quarterly report", "Introduction to the figures"}, ""},
                                      {{}, english},
                                      {{}, chinese},
                                      {{"Closing remarks"}, ""}}));
  DocumentConverter converter(QUIREVO_CONVERT);
  std::vector<std::string> said;
  converter.on_progress = [&](std::string_view line) { said.emplace_back(line); };
  auto out = ConvertDocument(converter, pdf);
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> pages = Pages(*out);
  // Fatal on purpose: the checks below index pages 0 to 3.
  ASSERT_EQ(pages.size(), 4u) << *out;
  EXPECT_TRUE(Has(pages[0], "Quarterly report") && Has(pages[0], "Introduction to the figures"))
      << pages[0];
  EXPECT_TRUE(Has(pages[1], "Invoice 4711 is due on 12 March.")) << pages[1];
  EXPECT_TRUE(Has(pages[1], "The total is 980 euros.")) << pages[1];
  EXPECT_TRUE(Has(pages[2], "合同的付款期限是三十天。")) << pages[2];
  EXPECT_TRUE(Has(pages[2], "违约金为百分之五。")) << pages[2];
  EXPECT_TRUE(Has(pages[3], "Closing remarks")) << pages[3];
  // Only the pages without a text layer were read by OCR, and each said so.
  std::sort(said.begin(), said.end());
  // Sorted first, so that the order in which the pages were read does not matter. The number after
  // "of" counts the whole document, 4, and not the 2 pages that needed reading.
  EXPECT_EQ(said, (std::vector<std::string>{"OCR page 2 of 4", "OCR page 3 of 4"}));
}

// The same path for three picture formats. The two lines of the receipt are looked for one by one,
// so the result does not depend on what stands between them.
TEST_F(QuirevoConvert, ImagesAreReadByOcr) {
  struct Case {
    std::string file;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"receipt.png",
       "Receipt for order 5521\nPaid in full.",
       {"Receipt for order 5521", "Paid in full."}},
      {"notice.jpg", "会议改到星期三下午。", {"会议改到星期三下午。"}},
      {"fax.tiff", "Fax from the Berlin office", {"Fax from the Berlin office"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string image = dir_.path() + "/" + c.file;
    ASSERT_TRUE(testing::RenderTextImage(c.text, image));
    std::string text = Convert(image);
    for (const std::string& line : c.want) EXPECT_TRUE(Has(text, line)) << text;
    EXPECT_EQ(text.find('\f'), std::string::npos) << "one picture is one page";
  }
  // A picture without any writing is a failure, not an empty text.
  std::string blank = dir_.path() + "/blank.png";
  ASSERT_TRUE(testing::BlankImage(blank));
  auto none = ConvertDocument(QUIREVO_CONVERT, blank);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Has(none.error().message, "no text could be extracted")) << none.error().message;
}

// OCR_LANGS names the languages pages are read in; without it a page English misreads is read
// again with Chinese (the tests above), with it the page is read only as asked.
TEST_F(QuirevoConvert, OcrLanguagesFollowTheSetting) {
  std::string chinese = dir_.path() + "/zh.png";
  ASSERT_TRUE(testing::RenderTextImage("会议改到星期三下午。", chinese));
  struct Case {
    const char* langs;
    bool reads_chinese;
    std::string failure;  // empty: converts
  };
  // The last row mixes a language that exists with one that does not: the whole conversion fails,
  // and the message names just the missing one.
  const Case cases[] = {
      {"auto", true, ""},
      {"chi_sim+eng", true, ""},
      {"eng", false, ""},
      {"xyz+eng", false, "OCR_LANGS names languages tesseract does not have: xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.langs);
    ::setenv("OCR_LANGS", c.langs, 1);
    // The variable is set in this process and has to reach the converter, which inherits it even
    // though the credentials are kept from it.
    auto out = ConvertDocument(QUIREVO_CONVERT, chinese);
    ::unsetenv("OCR_LANGS");
    if (!c.failure.empty()) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(Has(out.error().message, c.failure)) << out.error().message;
      continue;
    }
    // Read in English alone the page is a few Latin letters, or nothing at all.
    std::string text = out.value_or("");
    // For "eng" a failed conversion and a misread page are both accepted: value_or turns the
    // failure into an empty text, which does not hold the Chinese sentence either.
    EXPECT_EQ(Has(text, "会议改到星期三下午。"), c.reads_chinese)
        << (out ? text : out.error().message);
  }
}

TEST_F(QuirevoConvert, CleanTextFromModernOfficeFiles) {
  // Entities in sheet names and cells are decoded; each sheet is a heading with a table.
  std::string xlsx = dir_.path() + "/quarters.xlsx";
  // The strings are given already escaped as they stand in the sheet's XML, so "Q1 &amp; Q2" has
  // to come back as "Q1 & Q2".
  ASSERT_TRUE(
      testing::WriteXlsx(xlsx, {{"Q1 &amp; Q2", {{"Item", "Cost"}, {"Milk &amp; honey", "3"}}},
                                {"季度 &lt;2&gt;", {{"项目", "金额"}, {"房租", "1200"}}}}));
  EXPECT_EQ(Convert(xlsx),
            "## Q1 & Q2\n\n| Item | Cost |\n|---|---|\n| Milk & honey | 3 |\n\n"
            "## 季度 <2>\n\n| 项目 | 金额 |\n|---|---|\n| 房租 | 1200 |\n");

  // A table with a cell of two paragraphs stays a Markdown table, not HTML.
  std::string md =
      dir_.Write("table.md",
                 "+-------+-------------+\n| Item  | Notes       |\n+=======+=============+\n"
                 "| A & B | first para  |\n|       |             |\n|       | second para |\n"
                 "+-------+-------------+\n");
  std::string docx = dir_.path() + "/table.docx";
  ASSERT_TRUE(testing::Pandoc(md, docx));
  std::string table = Convert(docx);
  // A Markdown table row is a single line, so the two paragraphs of the cell are joined by a
  // blank.
  EXPECT_TRUE(Has(table, "| A & B | first para second para |")) << table;
  EXPECT_FALSE(Has(table, "<table>")) << table;
  EXPECT_FALSE(Has(table, "&amp;")) << table;

  // Each slide is a heading and a page of its own.
  std::string slides = dir_.Write("deck.md",
                                  "# Budget & Plan\n\nFirst slide text.\n\n"
                                  "# Second slide\n\nThe warranty lasts 24 months.\n");
  std::string pptx = dir_.path() + "/deck.pptx";
  ASSERT_TRUE(testing::Pandoc(slides, pptx));
  // Slides are separated like the pages of a PDF. The slide's own title follows the numbered
  // heading as plain text.
  std::vector<std::string> pages = Pages(Convert(pptx));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], "## Slide 1\n\nBudget & Plan\n\nFirst slide text.\n");
  EXPECT_EQ(pages[1], "## Slide 2\n\nSecond slide\n\nThe warranty lasts 24 months.\n");
}

// The old formats are made by LibreOffice from new ones and then read twice, with it and without
// it, so both ways are judged on the same files.
TEST_F(QuirevoConvert, LegacyOfficeFilesThroughLibreOfficeOrCatdoc) {
  if (testing::SofficeProgram().empty()) {
    GTEST_SKIP() << "LibreOffice is not installed: no legacy Office files can be made";
  }
  // (LibreOffice drops the cells of a table that ends a document: a line follows it.)
  std::string md = dir_.Write("memo.md",
                              "# Memo & Plan\n\nThe warranty lasts 24 months.\n\n"
                              "| Item | Cost |\n|---|---|\n| Milk & honey | 3 |\n\n"
                              "Signed.\n");
  std::string docx = dir_.path() + "/memo.docx";
  ASSERT_TRUE(testing::Pandoc(md, docx));
  std::string xlsx = dir_.path() + "/book.xlsx";
  ASSERT_TRUE(testing::WriteXlsx(xlsx, {{"Q1 &amp; Q2", {{"Item", "Cost"}, {"Rent", "1200"}}}}));
  std::string deck_md =
      dir_.Write("deck.md", "# Opening\n\nHello.\n\n# 第二张\n\n付款期限是三十天。\n");
  std::string pptx = dir_.path() + "/deck.pptx";
  ASSERT_TRUE(testing::Pandoc(deck_md, pptx));
  std::string legacy = dir_.path() + "/legacy";
  std::filesystem::create_directories(legacy);
  std::string doc = testing::SaveWithSoffice(docx, "doc", legacy);
  std::string xls = testing::SaveWithSoffice(xlsx, "xls", legacy);
  std::string ppt = testing::SaveWithSoffice(pptx, "ppt", legacy);
  ASSERT_FALSE(doc.empty() || xls.empty() || ppt.empty());

  // With LibreOffice: headings, tables, sheet names and slides as in the modern formats.
  std::string from_doc = Convert(doc);
  EXPECT_TRUE(Has(from_doc, "# Memo & Plan")) << from_doc;
  EXPECT_TRUE(Has(from_doc, "| Milk & honey | 3")) << from_doc;
  EXPECT_EQ(Convert(xls), "## Q1 & Q2\n\n| Item | Cost |\n|---|---|\n| Rent | 1200 |\n");
  std::vector<std::string> slides = Pages(Convert(ppt));
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_TRUE(Has(slides[0], "## Slide 1\n\nOpening")) << slides[0];
  EXPECT_TRUE(Has(slides[1], "## Slide 2\n\n第二张\n\n付款期限是三十天。")) << slides[1];

  // Without it, the catdoc tools: text and tables, sheets without their names; a presentation
  // they cannot read is a failure that says what would read it.
  ::setenv("QUIREVO_SOFFICE", "", 1);
  // The setting has to hold for all three conversions that follow. The checks among them are
  // EXPECTs, which do not return, so the variable is removed in every case.
  std::string catdoc_doc = Convert(doc);
  EXPECT_TRUE(Has(catdoc_doc, "Memo & Plan")) << catdoc_doc;
  EXPECT_TRUE(Has(catdoc_doc, "| Milk & honey | 3 |")) << catdoc_doc;
  EXPECT_EQ(Convert(xls), "## Sheet 1\n\n| Item | Cost |\n|---|---|\n| Rent | 1200 |\n");
  auto no_text = ConvertDocument(QUIREVO_CONVERT, ppt);
  ::unsetenv("QUIREVO_SOFFICE");
  ASSERT_FALSE(no_text);
  // The parenthesis stays open because the message goes on after these words.
  EXPECT_TRUE(Has(no_text.error().message, "no text could be extracted (LibreOffice reads more"))
      << no_text.error().message;
}

// The file has the right extension but is no zip archive. The message is nested: the caller's part
// gives the exit status, then comes the converter's own error line with its name and the path;
// what follows the path is not compared.
TEST_F(QuirevoConvert, RefusesWhatItCannotRead) {
  std::string bad = dir_.Write("broken.docx", "not a zip");
  auto r = ConvertDocument(QUIREVO_CONVERT, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("exit status 1: quirevo-convert: " + bad), std::string::npos)
      << r.error().message;
}

}  // namespace
}  // namespace quirevo
