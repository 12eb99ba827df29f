/*
 * Builds the input documents of the conversion tests. PDFs are put together byte by byte here,
 * while pictures, office files and workbooks come from external programs started through Run. A
 * program that fails is recorded as a failure of the running test and reported to the caller as
 * false or an empty path. Picture pages of a PDF join both ways: ImageMagick turns the picture
 * into raw grey bytes, which are then embedded uncompressed.
 */
#include "test_documents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_process.h"
#include "util/process.h"

namespace quirevo::testing {
namespace {

// The font of Debian's fonts-wqy-microhei has Latin and Chinese glyphs.
constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// ADD_FAILURE does not end the test, so callers must still check the result. The message is the
// program's error output when it ran and exited non-zero, or the start error when it did not run.
// out is written only on success.
bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto run = RunProcess(argv);
  if (!run || run->exit_status != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << (run ? run->stderr_text : run.error().message);
    return false;
  }
  if (out != nullptr) *out = std::move(run->stdout_text);
  return true;
}

// Parentheses delimit a PDF string and the backslash escapes, so these three get a backslash in
// front: a(b) becomes (a\(b\)).
std::string PdfString(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Rows from top to bottom, one byte per pixel without padding, which is also the layout a
// DeviceGray image with 8 bits per component expects.
struct Gray {
  int width = 0;
  int height = 0;
  std::string pixels;
};

// Reads an image as 8-bit grey pixels through ImageMagick's binary PGM.
bool ReadGray(const std::string& image, Gray& out) {
  std::string pgm;
  if (!Run({"convert", image, "-colorspace", "Gray", "-depth", "8", "pgm:-"}, &pgm)) return false;
  int max = 0;
  int used = 0;
  // %n stores how many characters the header took and does not count as a conversion, hence the
  // comparison with 3.
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &out.width, &out.height, &max, &used) != 3) {
    ADD_FAILURE() << "not a PGM picture";
    return false;
  }
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would lose
  // pixels whose value happens to equal a space or line feed.
  out.pixels = pgm.substr(static_cast<size_t>(used) + 1);
  return out.pixels.size() == static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
}

}  // namespace

bool WritePdf(const std::string& path, const std::vector<PdfPage>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then per page: page, contents, picture.
  std::vector<std::string> objects(3);
  std::string kids;
  for (const PdfPage& page : pages) {
    // Object numbers start at 1, so the next object's number is the current size plus one: the
    // first page is 4, its contents 5, its picture 6, and the second page is 7.
    int page_id = static_cast<int>(objects.size()) + 1;
    kids += fmt::format("{} 0 R ", page_id);
    std::string content;
    std::string resources = "/Font << /F1 3 0 R >>";
    int width = 612;
    int height = 792;
    std::string picture;
    if (!page.image.empty()) {
      Gray gray;
      if (!ReadGray(page.image, gray)) return false;
      // A 300 dpi scan: 300 pixels to 72 points.
      width = gray.width * 72 / 300;
      height = gray.height * 72 / 300;
      // A PDF image is drawn into a unit square, and cm stretches that square over the whole page.
      // A scan of 2550 by 3300 pixels gives a page of 612 by 792 points, which is US Letter.
      content = fmt::format("q {} 0 0 {} 0 0 cm /Im1 Do Q", width, height);
      resources += fmt::format(" /XObject << /Im1 {} 0 R >>", page_id + 2);
      picture =
          fmt::format(
              "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
              "/BitsPerComponent 8 /Length {} >>\nstream\n",
              gray.width, gray.height, gray.pixels.size()) +
          gray.pixels + "\nendstream";
    } else {
      // The first baseline lies 72 points below the top edge of 792. Lines are neither wrapped nor
      // carried to a new page; at 24 points each, the 31st would sit at y 0.
      int y = 720;
      for (const std::string& line : page.lines) {
        // Each line has its own BT and ET because BT resets the text position; within one block,
        // Td would move relative to the line before.
        content += fmt::format("BT /F1 14 Tf 72 {} Td {} Tj ET\n", y, PdfString(line));
        y -= 24;
      }
    }
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] "
                    "/Contents {} 0 R /Resources << {} >> >>",
                    width, height, page_id + 1, resources));
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    // A page without a picture still takes its third number with a null object, so the
    // three-per-page numbering holds for the pages after it.
    objects.push_back(picture.empty() ? "null" : picture);
  }
  // The first three slots were reserved so that pages could refer to objects 2 and 3; the page
  // tree can be filled only now that the page numbers are known.
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte position where each object begins, so it is taken
    // before the object is appended.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  // The table counts one entry more than there are objects, because entry 0 is the head of the
  // free list.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes long, as readers seek by multiplication; the space before
  // the line feed is part of that length.
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  std::ofstream(path, std::ios::binary) << pdf;
  return true;
}

bool BlankImage(const std::string& path) {
  return Run({"convert", "-size", "600x200", "xc:white", "-depth", "8", path});
}

bool RenderTextImage(const std::string& text, const std::string& path) {
  // Pointsize 40 at 300 dpi is 10-point type, as on a scanned letter. One label per line,
  // stacked: ImageMagick 6 refuses a label of more than a few lines in this font.
  std::vector<std::string> argv = {"convert", "-background", "white", "-fill",    "black", "-font",
                                   kFont,     "-pointsize",  "40",    "-gravity", "West"};
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // When no line feed is left, npos as the length takes the rest of the text. "a\nb" gives
    // label:a and label:b.
    argv.push_back("label:" + text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The order matters: -append joins the labels read so far from top to bottom, and the border is
  // then put once around the joined picture rather than around each line.
  for (const char* arg : {"-append", "-bordercolor", "white", "-border", "40", "-depth", "8"}) {
    argv.emplace_back(arg);
  }
  argv.push_back(path);
  return Run(argv);
}

std::string SofficeProgram() {
  for (const char* name : {"soffice", "libreoffice"}) {
    std::string found = FindOnPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

std::string SaveWithSoffice(const std::string& input, const std::string& format,
                            const std::string& out_dir) {
  // A profile of its own keeps the run apart from the user's settings and from a LibreOffice
  // already open, which would otherwise take over the request. The file URL needs out_dir to be
  // absolute.
  std::string profile = "file://" + out_dir + "/.soffice-profile";
  if (!Run({SofficeProgram(), "--headless", "--norestore", "-env:UserInstallation=" + profile,
            "--convert-to", format, "--outdir", out_dir, input})) {
    return "";
  }
  // LibreOffice keeps the input's stem and changes the extension: report.docx saved as doc becomes
  // report.doc in out_dir. So format must be a bare extension.
  std::string saved = out_dir + "/" + std::filesystem::path(input).stem().string() + "." + format;
  // LibreOffice can exit with 0 without having written anything, so the exit status alone does not
  // prove success.
  if (!std::filesystem::exists(saved)) {
    ADD_FAILURE() << "LibreOffice wrote no " << saved;
    return "";
  }
  return saved;
}

bool WriteXlsx(
    const std::string& path,
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
  // Python's zip support writes the package; the parts are plain XML.
  std::string parts;
  std::string overrides;
  std::string sheet_list;
  std::string rels;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The same number ties a sheet together: its part name, its sheetId, and the rId that the
    // workbook's relationships resolve to that part.
    size_t n = i + 1;
    overrides += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        n);
    sheet_list +=
        fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].first, n, n);
    rels += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
        n, n);
    std::string data;
    for (size_t r = 0; r < sheets[i].second.size(); ++r) {
      data += fmt::format("<row r=\"{}\">", r + 1);
      for (size_t c = 0; c < sheets[i].second[r].size(); ++c) {
        // Inline strings spare the package a shared string table. Column letters are single, 0 to
        // 25 for A to Z, so a row can have at most 26 cells.
        data += fmt::format("<c r=\"{}{}\" t=\"inlineStr\"><is><t>{}</t></is></c>",
                            static_cast<char>('A' + c), r + 1, sheets[i].second[r][c]);
      }
      data += "</row>";
    }
    parts += fmt::format(
        "'xl/worksheets/sheet{}.xml': '<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>{}"
        "</sheetData></worksheet>',\n",
        n, data);
  }
  // This is a format string, so doubled braces stand for the Python dict's single ones. The XML
  // uses double quotes throughout because it sits in single-quoted Python literals.
  std::string script = fmt::format(R"(import sys, zipfile
parts = {{
 '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>{}</Types>',
 '_rels/.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 'xl/workbook.xml': '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>{}</sheets></workbook>',
 'xl/_rels/workbook.xml.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>',
 {}}}
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, data in parts.items():
        z.writestr(name, data)
)",
                                   overrides, sheet_list, rels, parts);
  std::string script_path = path + ".make.py";
  std::ofstream(script_path) << script;
  bool ok = Run({"/usr/bin/python3", script_path, path});
  std::filesystem::remove(script_path);
  return ok;
}

bool Pandoc(const std::string& markdown_path, const std::string& out_path) {
  // No formats are named, so pandoc derives both from the file extensions.
  return Run({"pandoc", markdown_path, "-o", out_path});
}

}  // namespace quirevo::testing
