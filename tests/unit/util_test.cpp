/*
 * Exercises the shared helpers for JSON, text, MD5, paths, local time, logging and redaction,
 * largely through tables of input and expected output. Several tests touch state of the whole
 * process: the TZ variable, descriptor 2, the log observers and the registered secrets. The first
 * three are put back by the test that changes them, but secrets stay registered for later tests in
 * the same process. That is why the redaction tests use keys with different beginnings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "server_process.h"
#include "util/json.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

TEST(JsonWriter, EscapesAndLayout) {
  // Members are written in the order they were assigned, so the expected text depends on the order
  // of the lines below.
  Json doc = Json::object();
  doc["s"] = "a<b>&c\u2028\u2029\"\\\n\t\x01";
  doc["bad"] = std::string(
      "x\xff"
      "y");
  doc["cjk"] = "中文";
  doc["null_list"] = nullptr;
  doc["empty"] = Json::array();
  doc["list"] = Json::array({1, -2});
  doc["obj"] = Json::object();
  EXPECT_EQ(WriteJSON(doc),
            R"({"s":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\n\t\u0001","bad":"x\ufffdy",)"
            R"("cjk":"中文","null_list":null,"empty":[],"list":[1,-2],"obj":{}})");
  // Empty arrays and objects stay on one line in the indented form too.
  EXPECT_EQ(WriteJSONIndent(doc),
            "{\n  \"s\": \"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\\"\\\\\\n\\t\\u0001\",\n"
            "  \"bad\": \"x\\ufffdy\",\n  \"cjk\": \"中文\",\n  \"null_list\": null,\n"
            "  \"empty\": [],\n  \"list\": [\n    1,\n    -2\n  ],\n  \"obj\": {}\n}");
}

// Multi-byte text is copied in runs; each broken or special sequence must still come out as
// one replacement or escape per offending byte, and valid neighbours unchanged.
TEST(JsonWriter, Utf8Sequences) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"中文…“引”", "\"中文…“引”\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // U+FFFD itself is valid
      {"a\xE4\xB8", "\"a\\ufffd\\ufffd\""},           // cut short at the end
      {"\xE4\xB8x", "\"\\ufffd\\ufffdx\""},           // cut short before ASCII
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\""},  // overlong
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "\"x\\u2028y\\u2029\""},
      {"\xF0\x9F\x98\x80\xC3\xA9", "\"\xF0\x9F\x98\x80\xC3\xA9\""},
      {"\x7F<", "\"\x7F\\u003c\""},
  };
  for (const Case& c : cases) {
    // Starting from a filled string shows that AppendJSONString adds to the end and keeps what was
    // there.
    std::string out = "prefix";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix" + c.out) << c.out;
  }
  // Long plain runs are copied sixteen bytes at a time; a character to escape must be seen at
  // every offset of such a block.
  const Case specials[] = {
      {"\"", "\\\""},      {"\x01", "\\u0001"}, {"&", "\\u0026"}, {"\xE2\x80\xA8", "\\u2028"},
      {"\xFF", "\\ufffd"}, {"中", "中"},        {"\x7F", "\x7F"}};
  // Forty offsets carry the special character through two whole sixteen-byte blocks and into a
  // third. The twenty letters after it check that plain copying resumes at the right place.
  for (size_t at = 0; at < 40; ++at) {
    for (const Case& c : specials) {
      std::string in = std::string(at, 'a') + c.in + std::string(20, 'b');
      EXPECT_EQ(JSONString(in), "\"" + std::string(at, 'a') + c.out + std::string(20, 'b') + "\"")
          << at << " " << c.out;
    }
  }
}

// Doubles take their shortest form: a whole one loses its fraction, and very large or small ones
// use an exponent without padding. The last value is -(2^53 + 1), which a double cannot hold, so
// it proves that integers are not written by way of a double.
TEST(JsonWriter, Numbers) {
  EXPECT_EQ(WriteJSON(Json(0.7)), "0.7");
  EXPECT_EQ(WriteJSON(Json(1.0)), "1");
  EXPECT_EQ(WriteJSON(Json(1e21)), "1e+21");
  EXPECT_EQ(WriteJSON(Json(1e-7)), "1e-7");
  EXPECT_EQ(WriteJSON(Json(int64_t{-9007199254740993})), "-9007199254740993");
}

TEST(JsonReader, FirstValueAndCaseInsensitiveKeys) {
  // ParseFirstJSON stops after the first complete value and ignores the rest, while ParseJSON
  // refuses the same kind of trailing text. An object that is never closed is no complete value,
  // so it fails even here.
  auto v = ParseFirstJSON(R"({"Model":"a"} trailing garbage)");
  ASSERT_TRUE(v);
  ASSERT_NE(FindKey(*v, "model"), nullptr);
  EXPECT_EQ(*FindKey(*v, "model"), "a");
  EXPECT_FALSE(ParseJSON(R"({"a":1} x)"));
  EXPECT_FALSE(ParseFirstJSON("{"));
}

// A document nested beyond the limit is refused before it is built deeper, whatever holds the
// deep part; at the limit it is read whole.
TEST(JsonReader, RefusesNestingBeyondTheLimit) {
  // The depth counts repetitions of open, which may itself hold more than one bracket. The
  // innermost value is a 1, so the result is valid JSON when open and close match.
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string name;
    std::string json;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJSONDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxJSONDepth, "{\"a\":", "}"), true},
      {"arrays one beyond", nested(kMaxJSONDepth + 1, "[", "]"), false},
      {"mixed one beyond", "{\"x\":" + nested(kMaxJSONDepth, "[{\"k\":", "}]") + "}", false},
      {"33,000 deep in a member", "{\"model\":\"m\",\"odd\":" + nested(33000, "[", "]") + "}",
       false},
      {"33,000 deep and never closed", std::string(33000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers must keep the same limit. For the text that is never closed, the expected
    // message is the one about depth, because the limit is reached long before the missing
    // brackets matter.
    for (auto parse : {ParseJSON, ParseFirstJSON}) {
      auto v = parse(c.json);
      EXPECT_EQ(v.has_value(), c.accepted);
      if (!c.accepted && !v) {
        EXPECT_EQ(v.error().message, kTooDeepMessage);
        EXPECT_EQ(v.error().kind, ErrorKind::kInvalidInput);
      }
      // The accepted inputs are already compact, so writing them back must give the same bytes,
      // with no level lost.
      if (c.accepted && v) {
        EXPECT_EQ(WriteJSON(*v), c.json);
      }
    }
  }
}

// The reader builds the same document as the library's own, repeated keys included (first
// place, last value), however the values nest.
TEST(JsonReader, BuildsTheSameDocumentAsTheLibrary) {
  // The samples put repeated keys at the top, in nested objects and in list elements, where a
  // reader that tracks its current container could mix them up. The last number is 2^64 - 1, the
  // largest unsigned 64-bit value.
  const char* texts[] = {
      R"({"b":1,"a":[1,2.5,-3,true,null,{"x":"y"}],"c":{"d":{"e":[]},"f":{}}})",
      R"({"k":1,"j":2,"k":3})",
      R"({"outer":{"k":{"v":1},"m":0,"k":{"w":2}},"list":[{"a":1,"a":2},[[],[1]]]})",
      R"([{"a":1},{"a":2,"b":[{"c":3}]}])",
      R"("just text")",
      R"(18446744073709551615)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Json want = Json::parse(text);
    for (auto parse : {ParseJSON, ParseFirstJSON}) {
      auto got = parse(text);
      ASSERT_TRUE(got) << got.error().message;
      // Comparing the dumps checks the order of members as well as their values.
      EXPECT_EQ(got->dump(), want.dump());
    }
  }
  // Many members: every one is found under its key.
  std::string big = "{";
  for (int i = 0; i < 5000; ++i)
    big += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  // The second "7" adds no member: the size stays 5000 and the value becomes -7.
  big += ",\"7\":-7}";
  auto parsed = ParseJSON(big);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 5000u);
  EXPECT_EQ((*parsed)["4999"], 4999);
  EXPECT_EQ((*parsed)["7"], -7);
  EXPECT_EQ(parsed->begin().key(), "0");
}

TEST(JsonReader, ReadsBadBytesAndLoneSurrogatesAsReplacementCharacters) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"a\xe4\xb8\"", "a\uFFFD\uFFFD"},          // a cut sequence: one per byte
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("a\uDC00")", "a\uFFFD"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("a\\ud800")", "a\\ud800"},  // an escaped backslash, not an escape
      {R"("\"\ud800")", "\"\uFFFD"},
      {"\"中文\"", "中文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    for (auto parse : {ParseJSON, ParseFirstJSON}) {
      auto v = parse(c.json);
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, c.want);
    }
  }
  // RepairJSONText returns nothing when the text needs no repair, and a correct surrogate pair
  // needs none. Otherwise it returns the mended text, and keys are mended as well as values.
  EXPECT_FALSE(RepairJSONText(R"({"a":"\ud83d\ude00 ok"})"));
  EXPECT_EQ(RepairJSONText("{\"k\xff\":1}").value_or(""), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {"中文 ok", "\"中文 ok\""},
      {"\u3000x", R"("\u3000x")"},
      {std::string("\xff"), R"("\xff")"},
      {std::string("\x01"), R"("\x01")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Lower-casing copies nothing while nothing changes, skips eight plain bytes at a time and keeps
// bytes that are not UTF-8: a change at any of those places must still land in place.
TEST(Text, LowerIfChangedTellsAndLowersInPlace) {
  struct Case {
    std::string text;
    bool changed;
    std::string lower;
  };
  // The capital sits on the first byte of an eight-byte block in "Xabcdefgh" and on the first byte
  // after one in "abcdefghZ", the two edges where block skipping could miss it.
  const Case cases[] = {
      {"", false, ""},
      {"plain lower-case ascii text", false, ""},
      {"plain lower-case ascii texT", true, "plain lower-case ascii text"},
      {"Xabcdefgh", true, "xabcdefgh"},
      {"abcdefghZ", true, "abcdefghz"},
      {"交付清单和条款", false, ""},
      {"交付清单 PDF", true, "交付清单 pdf"},
      {"\xff\xfe|AB\xc3", true, "\xff\xfe|ab\xc3"},  // bytes that are not UTF-8
      {"résumé ÉTÉ", true, "résumé été"},
      {"\u212A", true, "k"},  // KELVIN SIGN: three bytes become one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The marker text shows whether out was written to: when nothing changes, LowerIfChanged
    // returns false and leaves it as it was, so a caller must go on using the input.
    std::string out = "untouched";
    EXPECT_EQ(LowerIfChanged(c.text, out), c.changed);
    EXPECT_EQ(out, c.changed ? c.lower : "untouched");
    EXPECT_EQ(ToLower(c.text), c.changed ? c.lower : c.text);
  }
}

TEST(Text, ListsCaseSpaceAndCounts) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}), "[[a b] [c]]");
  EXPECT_EQ(ToLower("ÀBC Straße PDF"), "àbc straße pdf");
  EXPECT_EQ(ToUpper(" none "), " NONE ");
  // U+3000 counts as white space here and in Fields below, so text typed with full-width spaces is
  // trimmed and split like any other.
  EXPECT_EQ(TrimSpace("\u3000 a b\t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields(" 牛奶\u3000蛋糕  x "), (std::vector<std::string>{"牛奶", "蛋糕", "x"}));
  // Eight characters here take 24 bytes, so this tells runes from bytes; a byte that is not UTF-8
  // counts as one rune.
  EXPECT_EQ(RuneCount("违约金的计算方式"), 8);
  EXPECT_EQ(RuneCount(std::string("a\xff")), 2);
  // The limit covers the kept text and not the dots: cutting at 3 returns 6 bytes. A text of
  // exactly 3 bytes is returned whole, without dots.
  EXPECT_EQ(CutBytes("abcdef", 3), "abc...");
  EXPECT_EQ(CutBytes("abc", 3), "abc");
  EXPECT_EQ(Split("a|b||c", '|'), (std::vector<std::string_view>{"a", "b", "", "c"}));
}

TEST(Md5, DigestsAndHex) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("hello"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  // Decoding takes either case of hex digit although encoding writes lower case. An odd length or
  // a character that is not a hex digit gives no value.
  EXPECT_EQ(HexDecode("01AB").value(), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(Md5File("/nonexistent/file"));
}

TEST(Path, CleanJoinBaseAndExtension) {
  struct Case {
    std::string in, want;
  };
  // Cleaning works on the text alone. A ".." above the root is dropped, but a relative path keeps
  // it: in "a/../../b" the first one cancels "a" and the second stays, giving "../b". An empty
  // path becomes ".".
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"},
      {"./a/b/..", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath({"data", "files", "ab"}), "data/files/ab");
  EXPECT_EQ(BaseName("/a/b/report.docx"), "report.docx");
  // A backslash separates names as well, so a Windows path yields its last part on any platform.
  EXPECT_EQ(BaseName("C:\\docs\\a.txt"), "a.txt");
  // A dot in a folder name gives no extension. In the last part the final dot decides, even when
  // it comes first, and the letter case is kept.
  EXPECT_EQ(Extension("/a/docs.old/readme"), "");
  EXPECT_EQ(Extension("/a/.env"), ".env");
  EXPECT_EQ(Extension("x.tar.GZ"), ".GZ");
}

// Switches the time zone of the whole process for one scope and restores it at the end. Both ends
// call tzset so that the C library takes up the changed variable. Since the environment is shared,
// no other thread may be reading it meanwhile.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (old != nullptr) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// POSIX zone strings count hours west of Greenwich as positive, so "CST-8" is eight hours ahead
// and prints +08:00, while "XYZ+3:30" is behind and prints -03:30. There, second 0 falls at 20:30
// on the previous day. A zero offset is written as Z.
TEST(TimeText, Rfc3339WithOffsets) {
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(Rfc3339LocalSeconds(0), "1970-01-01T00:00:00Z");
  }
  {
    TimeZone tz("CST-8");
    EXPECT_EQ(Rfc3339LocalSeconds(1700000000), "2023-11-15T06:13:20+08:00");
  }
  {
    TimeZone tz("XYZ+3:30");
    EXPECT_EQ(Rfc3339LocalSeconds(0), "1969-12-31T20:30:00-03:30");
  }
}

// Lines logged at once from many threads share writes; each must still reach standard error
// whole, once, with its time prefix, by the time its call returns.
TEST(LogLine, ConcurrentLinesEachWrittenWholeOnce) {
  testing::TempDir dir;
  std::string path = dir.path() + "/stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  // Text still buffered for the old standard error must go out before descriptor 2 is pointed at
  // the file.
  std::fflush(stderr);
  // This copy is the only way back to the real standard error after dup2 replaces descriptor 2.
  int saved = ::dup(2);
  ::dup2(file, 2);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // The threads just count misses; the check waits until they have ended and standard error is
  // back, so that a failure is reported to the real one and not into the file.
  std::atomic<int> unwritten{0};
  {
    // A jthread joins when destroyed, so leaving this block waits for all writers before the
    // descriptors are switched back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The trailing space belongs to the id: without it, a search for "0-1" would also find
          // "0-10".
          std::string id = "log-test " + std::to_string(t) + "-" + std::to_string(i) + " ";
          // The filler runs from 0 to 240 bytes, so neighbouring lines differ in length and a torn
          // or overlapping write breaks the checks below.
          LogLine(id + std::string(static_cast<size_t>(i % 7) * 40, 'x') + "end");
          // The call has returned: the line must be in the file now.
          if (testing::ReadFileText(path).find(id) == std::string::npos) ++unwritten;
        }
      });
    }
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(unwritten.load(), 0);

  std::map<std::string, int> seen;
  std::istringstream lines(testing::ReadFileText(path));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(line.size(), 20u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[19], ' ');
    std::string message = line.substr(20);
    ASSERT_TRUE(message.starts_with("log-test ")) << "a foreign or broken line";
    EXPECT_TRUE(message.ends_with("end"));
    // "log-test " has 9 characters, so the search starts at the id and the key becomes, for
    // example, "log-test 3-17".
    ++seen[message.substr(0, message.find(' ', 9))];
  }
  // There must be 8 * 300 = 2400 different ids, and the count of 1 for each rules out repeats;
  // together they show that no line was lost or doubled.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

TEST(Redact, CredentialsNeverPassOn) {
  RegisterSecret("sk-live-123456");
  // This secret begins with the one above, so the longer match has to win; otherwise "-extended"
  // would be left standing after the mark.
  RegisterSecret("sk-live-123456-extended");
  // An empty secret must be ignored, since it would match at any position.
  RegisterSecret("");
  RegisterSecret("k");  // too short to be a credential: "key" stays readable
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"API error 401: {\"error\":\"bad key sk-live-123456\"}",
       "API error 401: {\"error\":\"bad key [redacted]\"}"},
      {"sk-live-123456sk-live-123456", "[redacted][redacted]"},
      {"token sk-live-123456-extended.", "token [redacted]."},
      {"sk-live-12345 is not the key", "sk-live-12345 is not the key"},
      {"unknown port k", "unknown port k"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text), c.want);
    // RedactIfNeeded returns a value just when the text changes, so a caller can keep using the
    // original otherwise.
    EXPECT_EQ(RedactIfNeeded(c.text).has_value(), c.text != c.want);
  }
  std::vector<std::string> seen;
  // The observer gets the message already redacted and without the time prefix.
  int handle = AddLogObserver([&](std::string_view line) { seen.emplace_back(line); });
  Logf("upstream said: {}", "Incorrect API key provided: sk-live-123456");
  // The observer refers to the local vector, so it must be removed before the test returns.
  RemoveLogObserver(handle);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "upstream said: Incorrect API key provided: [redacted]");
}

// Every character of a secret may be written plainly, as a JSON escape or percent-encoded, in
// any mix and either case of hex digits; all those forms are the secret.
TEST(Redact, RecognisesEscapedAndPercentEncodedForms) {
  const std::string key = "sk-form-0123456789";
  RegisterSecret(key);
  // Writes the whole key in one form by applying it to each byte; the cast keeps the value passed
  // on from being negative.
  auto each = [&key](auto form) {
    std::string out;
    for (char c : key) out += form(static_cast<unsigned char>(c));
    return out;
  };
  auto json_escape = [](unsigned c) { return fmt::format("\\u{:04x}", c); };
  auto percent = [](unsigned c) { return fmt::format("%{:02X}", c); };
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"plain", "key " + key + ".", "key [redacted]."},
      {"one JSON escape", R"({"m":"sk\u002dform-0123456789"})", R"({"m":"[redacted]"})"},
      {"upper-case JSON escape", R"(sk\u002Dform\u002D0123456789)", "[redacted]"},
      {"every character JSON-escaped", "<" + each(json_escape) + ">", "<[redacted]>"},
      {"percent-encoded dashes", "q=sk%2Dform%2d0123456789&x", "q=[redacted]&x"},
      {"every character percent-encoded", each(percent), "[redacted]"},
      {"one character short", "sk\\u002dform-012345678 end", "sk\\u002dform-012345678 end"},
      {"a broken escape", "sk%2form-0123456789", "sk%2form-0123456789"},
      {"an escape of another character", "sk\\u002eform-0123456789", "sk\\u002eform-0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text), c.want);
  }
}

// Cutting a long text never leaves a secret short of its end: the whole text is redacted first,
// and a tail that could begin a secret goes with the cut.
TEST(Redact, CutsOnlyAfterRedacting) {
  const std::string key = "sk-cut-0123456789";
  RegisterSecret(key);
  constexpr size_t kLimit = 100;
  struct Case {
    std::string name, text, want;
  };
  // The limit applies to the redacted text. In the first case 95 + 10 bytes are cut to 100,
  // leaving "[reda" of the mark; in the second, 90 + 10 fit exactly. In the third, the cut would
  // end in "sk-c", which could begin the key, so those four bytes go too and 96 remain.
  const Case cases[] = {
      {"secret across the cut", std::string(95, 'x') + key + "tail",
       std::string(95, 'x') + "[reda"},
      {"escaped secret across the cut", std::string(90, 'x') + "sk\\u002dcut-0123456789",
       std::string(90, 'x') + "[redacted]"},
      {"a secret's start at the cut, its end missing", std::string(96, 'x') + "sk-cut-01 yy",
       std::string(96, 'x')},
      {"a text within the limit", "short " + key, "short [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactAndCut(c.text, kLimit), c.want);
  }
  // The result is the offset where an unfinished secret may begin, here 4, just after "abc ". An
  // escape cut short counts as well: "%7" may become "%73", which is "s". No registered secret
  // begins with "sk-x", so that gives npos.
  EXPECT_EQ(SecretStartAtEnd("abc sk-cu"), 4u);
  EXPECT_EQ(SecretStartAtEnd("abc sk\\u00"), 4u);
  EXPECT_EQ(SecretStartAtEnd("abc %7"), 4u);
  EXPECT_EQ(SecretStartAtEnd("abc sk-x"), std::string::npos);
  EXPECT_GE(LongestSecretForm(), key.size() * 6);
}

}  // namespace
}  // namespace quirevo
