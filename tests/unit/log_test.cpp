// Log lines built from text a client or a model sent.
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "log_capture.h"

namespace quirevo {
namespace {

TEST(LogText, EscapesControlsAndCapsLength) {
  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::string want;
  };
  // The cap counts bytes of UTF-8, and the ellipsis comes on top of it. In "ab中文" with a cap of 4,
  // the third character would need bytes 3 to 5, so the cut falls back to "ab". In the broken
  // sequence, \xe2 announces two more bytes, but the line feed is not one of them and is escaped
  // by itself.
  const Case cases[] = {
      {"plain", "/home/a/notes.md", 200, "/home/a/notes.md"},
      {"line feed in a file name", "/tmp/a\nFAKE LINE", 200, "/tmp/a\\nFAKE LINE"},
      {"terminal escape in an id", "id\x1b[31mred", 200, "id\\x1b[31mred"},
      {"C1 control",
       "a\xc2\x9b"
       "31m",
       200, "a\\u009b31m"},
      {"tab, return, delete", "\t\r\x7f", 200, "\\t\\r\\x7f"},
      {"right-to-left override in a file name", "/tmp/cod\u202Etxt.exe", 200,
       "/tmp/cod\\u202etxt.exe"},
      {"left-to-right and right-to-left marks", "a\u200Eb\u200Fc", 200, "a\\u200eb\\u200fc"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", 200, "\\u2066\\u2067\\u2068\\u2069"},
      {"Arabic letter mark and byte order mark", "\u061C\uFEFFx", 200, "\\u061c\\ufeffx"},
      {"zero width joiner and soft hyphen", "a\u200Db\u00ADc", 200, "a\\u200db\\u00adc"},
      {"format character past the basic plane", "tag\U000E0041", 200, "tag\\U000e0041"},
      {"line and paragraph separators", "a\u2028b\u2029c", 200, "a\\u2028b\\u2029c"},
      {"next line (C1)", "a\u0085b", 200, "a\\u0085b"},
      {"a broken sequence cannot swallow a line feed", "a\xe2\nFAKE", 200, "a\\xe2\\nFAKE"},
      {"stray continuation byte", "a\x80z", 200, "a\\x80z"},
      {"visible text of many scripts stays", "中文 العربية עברית é ✓ 😀", 200,
       "中文 العربية עברית é ✓ 😀"},
      {"cut after the cap", std::string(300, 'x'), 200, std::string(200, 'x') + "…"},
      {"cut never splits a character", "ab中文", 4, "ab…"},
      {"exactly the cap", "abcd", 4, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogText(c.text, c.max), c.want);
  }
}

TEST(LogLine, EveryLineStaysOneBoundedLine) {
  testing::LogCapture log;
  LogLine("first\nsecond");
  // Longer than kLogLineBytes, so the line is cut there and marked with an ellipsis.
  LogLine(std::string(10000, 'y'));
  Logf("[Step 5] 路径未找到: {}", "/tmp/invoice\u202Efdp.exe");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first\\nsecond");
  EXPECT_EQ(lines[1], std::string(kLogLineBytes, 'y') + "…");
  EXPECT_EQ(lines[2], "[Step 5] 路径未找到: /tmp/invoice\\u202efdp.exe");
}

// The lines written to standard error while fn runs, without their time prefix.
std::vector<std::string> StderrLinesOf(const std::function<void()>& fn) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
  char path[] = "/tmp/quirevo-log-test-XXXXXX";
  int file = mkstemp(path);
  EXPECT_GE(file, 0);
  // Text still buffered from before has to go to the real standard error, not into the file. The
  // same flush before restoring puts the output of fn into the file.
  std::fflush(stderr);
  // Keeps the original descriptor so that it can be put back; without it, later output of the test
  // program would be lost.
  int saved = dup(2);
  dup2(file, 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Only the length of this sample matters: 20 characters. A shorter line is kept and marked, so
    // it shows up in the comparison.
    constexpr size_t kPrefix = std::string_view("2026/01/02 03:04:05 ").size();
    lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : "unprefixed: " + line);
  }
  unlink(path);
  return lines;
}

TEST(LogLine, ARepeatedLineIsWrittenOnceThenCounted) {
  auto lines = StderrLinesOf([] {
    for (int i = 0; i < 5; ++i) LogLine("the same hostile request");
    LogLine("another request");
    LogLine("the same hostile request");
  });
  // Five equal lines give one written and four counted. The count comes out when a different line
  // arrives, and it has to precede that line. After that the first text is no longer a repeat and
  // is written again.
  std::vector<std::string> want = {"the same hostile request", "Skipped 4 duplicate messages..",
                                   "another request", "the same hostile request"};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace quirevo
