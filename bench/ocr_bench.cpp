// OCR through the bundled converter: a scanned PDF of N pages (English and Chinese letters,
// 10-point type at 300 dpi) made on the spot, converted with one page at a time and with the
// default of one page per processor. Prints seconds per page for each.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server_process.h"
#include "service/converter.h"
#include "test_documents.h"

using namespace quirevo;

namespace {

double Convert(const std::string& pdf, int* pages_read) {
  DocumentConverter converter(QUIREVO_CONVERT);
  converter.on_progress = [&](std::string_view) { ++*pages_read; };
  auto started = std::chrono::steady_clock::now();
  auto text = ConvertDocument(converter, pdf);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!text) {
    std::fprintf(stderr, "conversion failed: %s\n", text.error().message.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 8;
  testing::TempDir dir;
  std::string english = dir.path() + "/en.png";
  std::string chinese = dir.path() + "/zh.png";
  std::string letter_en;
  std::string letter_zh;
  for (int i = 1; i <= 12; ++i) {
    letter_en += fmt::format("Line {} of the letter: the invoice 4711 is due on 12 March.\n", i);
    letter_zh += fmt::format("第{}行：合同的付款期限是三十天，违约金为百分之五。\n", i);
  }
  letter_en.pop_back();
  letter_zh.pop_back();
  if (!testing::RenderTextImage(letter_en, english) ||
      !testing::RenderTextImage(letter_zh, chinese)) {
    return 1;
  }
  std::vector<testing::PdfPage> scan;
  for (int i = 0; i < pages; ++i) scan.push_back({{}, i % 2 == 0 ? english : chinese});
  std::string pdf = dir.path() + "/scan.pdf";
  if (!testing::WritePdf(pdf, scan)) return 1;

  for (const char* jobs : {"1", ""}) {
    if (*jobs != '\0') {
      ::setenv("QUIREVO_OCR_JOBS", jobs, 1);
    } else {
      ::unsetenv("QUIREVO_OCR_JOBS");
    }
    int read = 0;
    double seconds = Convert(pdf, &read);
    std::printf("%-28s %d pages in %.1f s: %.2f s per page (%d pages read by OCR)\n",
                *jobs != '\0' ? "one page at a time" : "one page per processor", pages, seconds,
                seconds / pages, read);
  }
  return 0;
}
