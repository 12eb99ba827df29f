// Documents made by the tests themselves with Debian's tools (ImageMagick, LibreOffice, pandoc)
// or by hand (PDF), so conversion is tested on known content without downloaded samples.
#pragma once

#include <string>
#include <vector>

namespace quirevo::testing {

// One PDF page: lines of text (Helvetica, top to bottom), or a picture of text (no text layer),
// as a scanner makes it.
struct PdfPage {
  std::vector<std::string> lines;  // ASCII text lines
  std::string image;               // path of an image file to show instead (rendered grey)
};

// Writes a PDF of the pages to path; false (with a test failure) when a picture cannot be read.
bool WritePdf(const std::string& path, const std::vector<PdfPage>& pages);

// Renders text (may hold line feeds, English or Chinese) black on white into an image file whose
// type follows the path's extension. False (with a test failure) when ImageMagick cannot.
bool RenderTextImage(const std::string& text, const std::string& path);

// Writes a white picture without any writing.
bool BlankImage(const std::string& path);

// LibreOffice's program, or "" when it is not installed.
std::string SofficeProgram();

// Saves a document in another format with LibreOffice ("doc", "xls", "ppt", ...) and returns the
// new file's path, or "" (with a test failure) when that fails.
std::string SaveWithSoffice(const std::string& input, const std::string& format,
                            const std::string& out_dir);

// Writes a workbook of named sheets, each a table of rows of cells (text written as given,
// so XML entities in it stay entities in the file).
bool WriteXlsx(
    const std::string& path,
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets);

// Runs pandoc to turn Markdown into the format of the output path's extension.
bool Pandoc(const std::string& markdown_path, const std::string& out_path);

}  // namespace quirevo::testing
