#include "service/converter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "server_process.h"
#include "util/process.h"

namespace quirevo {
namespace {

std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ConvertDocument, PassesPathAndEnvironmentAndReadsEverything) {
  testing::TempDir dir;
  std::string tool = Script(dir, "conv",
                            "printf 'env=%s arg=%s\\n' \"$PYTHONUTF8\" \"$1\"\n"
                            "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 10000000 /dev/zero | tr '\\0' o\n");
  auto out = ConvertDocument(tool, "/docs/a b.pdf");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->rfind("env=1 arg=/docs/a b.pdf\n", 0), 0u);
  EXPECT_EQ(out->size(), 24u + 10000000u);
}

TEST(ConvertDocument, FailuresNameTheFileAndCause) {
  testing::TempDir dir;
  std::string tool = Script(dir, "fails", "echo 'first line' >&2\necho 'cannot read it' >&2\nexit 3\n");
  auto bad = ConvertDocument(tool, "/d/x.docx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "markitdown failed for /d/x.docx: exit status 3: cannot read it");
  auto missing = ConvertDocument(dir.path() + "/none", "/d/x.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("markitdown failed for /d/x.docx: exec: ", 0), 0u)
      << missing.error().message;
}

TEST(ConvertDocument, LimitsEndAConverterThatHangsOrFloods) {
  testing::TempDir dir;
  DocumentConverter hangs(Script(dir, "hangs", "echo 'progress: page 1 of 9' >&2\nsleep 60\n"));
  hangs.timeout_seconds = 1;
  std::vector<std::string> said;
  hangs.on_progress = [&](std::string_view line) { said.emplace_back(line); };
  auto started = std::chrono::steady_clock::now();
  auto late = ConvertDocument(hangs, "/d/scan.pdf");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "markitdown failed for /d/scan.pdf: timed out after 1 s (CONVERT_TIMEOUT)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(said, std::vector<std::string>{"page 1 of 9"});

  DocumentConverter floods(Script(dir, "floods", "yes 'endless text'\n"));
  floods.max_output_bytes = 4096;
  auto big = ConvertDocument(floods, "/d/big.docx");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            "markitdown failed for /d/big.docx: output larger than 4096 bytes");
}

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
  std::string Convert(const std::string& path) {
    auto out = ConvertDocument(QUIREVO_CONVERT, path);
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or("");
  }
  testing::TempDir dir_;
};

TEST_F(QuirevoConvert, Docx) {
  std::string md = dir_.Write("in.md", "# 合同条款\n\nPayment is due in **30 days**.\n");
  std::string docx = dir_.path() + "/contract.docx";
  auto made = RunProcess({"pandoc", md, "-o", docx});
  ASSERT_TRUE(made && made->exit_status == 0);
  std::string text = Convert(docx);
  EXPECT_NE(text.find("# 合同条款"), std::string::npos) << text;
  EXPECT_NE(text.find("Payment is due in **30 days**."), std::string::npos) << text;
}

TEST_F(QuirevoConvert, Pdf) {
  std::string content = "BT /F1 24 Tf 72 700 Td (Hello from a PDF) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string path = dir_.Write("hello.pdf", pdf);
  EXPECT_NE(Convert(path).find("Hello from a PDF"), std::string::npos);
}

TEST_F(QuirevoConvert, XlsxAsMarkdownTable) {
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

TEST_F(QuirevoConvert, RefusesWhatItCannotRead) {
  std::string bad = dir_.Write("broken.docx", "not a zip");
  auto r = ConvertDocument(QUIREVO_CONVERT, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("exit status 1: quirevo-convert: " + bad), std::string::npos)
      << r.error().message;
}

}  // namespace
}  // namespace quirevo
