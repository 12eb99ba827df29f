// Documents as people have them, indexed by the real binary with the fake upstream as the model:
// converters that hang, documents without text, and what the sources of an answer point at.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "test_documents.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ServerProcess;
using testing::TempDir;

using Answer = testing::ChatAnswer;

class DocumentsTest : public testing::ServerTest {
 protected:
  // Documents are converted on the way, OCR included: a longer wait than a chat's.
  Answer Ask(const std::string& conversation, const std::string& question) {
    return testing::PostChat(server_->port(), conversation, {{"user", question}}, false, 300);
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

// Answers segmentation prompts with one chunk per paragraph: runs of lines that are not blank,
// a page break (form feed) also starting a new one. Everything else as PipelineReplies does.
testing::ScriptedReply ParagraphReplies() {
  testing::ScriptedReply r = testing::PipelineReplies();
  auto base = r.respond;
  r.respond = [base](const testing::ReceivedRequest& req) -> std::string {
    if (!testing::IsSegmentRequest(req)) return base(req);
    std::string user = req.Message("user");
    std::string rows;
    long first = 0;
    long last = 0;
    auto close = [&] {
      if (first > 0)
        rows += fmt::format("temp_{}|lines {}-{}|{}|{}\n", first, first, last, first, last);
      first = 0;
    };
    size_t at = user.find("行）：\n");
    for (size_t pos = at == std::string::npos ? 0 : at + 10; pos < user.size();) {
      size_t end = user.find('\n', pos);
      if (end == std::string::npos) end = user.size();
      std::string line = user.substr(pos, end - pos);
      pos = end + 1;
      size_t bar = line.find('|');
      if (bar == std::string::npos || bar == 0) continue;
      long number = std::strtol(line.c_str(), nullptr, 10);
      std::string text = line.substr(bar + 1);
      bool blank = text.find_first_not_of(" \t\r\f") == std::string::npos;
      if (blank || text.front() == '\f') close();
      if (!blank) {
        if (first == 0) first = number;
        last = number;
      }
    }
    close();
    return rows;
  };
  return r;
}

std::string Base64URLDecode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : c == '_' ? 63 : -1;
  };
  std::string out;
  int bits = 0;
  int buffer = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The source of the file whose passage holds the text, read from the file's stored text.
Json SourceHolding(const Json& sources, const std::string& path, const std::string& source_text,
                   const std::string& part) {
  for (const Json& s : sources) {
    if (s["path"] != path) continue;
    int64_t start = s["start_byte"];
    int64_t end = s["end_byte"];
    if (source_text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))
            .find(part) != std::string::npos) {
      return s;
    }
  }
  return Json();
}

// 1-based number of the line of text that holds part.
int64_t LineOf(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  if (at == std::string::npos) return 0;
  return 1 +
         static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

TEST_F(DocumentsTest, AHangingConverterIsKilledAfterItsLimitAndTheAnswerGoesOn) {
  std::string pid_file = dir_.path() + "/helper.pid";
  std::string converter = Script("hang-convert", "sleep 300 &\necho $! > " + pid_file + "\nwait\n");
  std::string doc =
      dir_.Write("docs/stuck.pdf", "%PDF-1.4 a document the converter never finishes");
  std::string notes = dir_.Write("docs/notes.md", "The meeting is on Tuesday.\n");
  Start({{"MARKITDOWN_CMD", converter}, {"CONVERT_TIMEOUT", "1"}});
  auto started = std::chrono::steady_clock::now();
  Answer a = Ask("hang", "@" + doc + " @" + notes + " when is the meeting?");
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(server_->WaitForLog("文件处理失败 [" + doc + "]: convert " + doc +
                                      ": markitdown failed for " + doc +
                                      ": timed out after 1 s (CONVERT_TIMEOUT)",
                                  1s))
      << server_->Stderr();
  // The other file of the question was answered from.
  EXPECT_NE(a.body.find("answer"), std::string::npos);
  std::string pid_text = testing::ReadFileText(pid_file);
  ASSERT_FALSE(pid_text.empty());
  pid_t helper = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(testing::GoneSoon(helper)) << "the converter's own child outlived the limit";

  // The file's lock was let go: the next question tries the document again at once.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("hang", "@" + doc + " again?").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(DocumentsTest, ADocumentWithoutTextFailsInsteadOfBecomingAnEmptyChunk) {
  std::string converter = Script("blank-convert", "printf '\\f\\n\\f'\n");
  std::string doc = dir_.Write("scan.pdf", "%PDF-1.4 only pictures");
  Start({{"MARKITDOWN_CMD", converter}});
  Answer a = Ask("blank", "@" + doc + " what does it say?");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(server_->WaitForLog(
      "文件处理失败 [" + doc + "]: convert " + doc + ": no text could be extracted", 1s))
      << server_->Stderr();
  EXPECT_EQ(a.sources, "");
  EXPECT_EQ(testing::ReadFileText(dir_.path() + "/data/files.json").find(doc), std::string::npos);
}

// A .ppt as LibreOffice saves it, made from Markdown slides; "" when that fails.
std::string LegacyDeck(const TempDir& dir, const std::string& slides_markdown) {
  std::string md = dir.Write("deck.md", slides_markdown);
  std::string pptx = dir.path() + "/deck.pptx";
  if (!testing::Pandoc(md, pptx)) return "";
  std::filesystem::create_directories(dir.path() + "/legacy");
  return testing::SaveWithSoffice(pptx, "ppt", dir.path() + "/legacy");
}

TEST_F(DocumentsTest, ScansAndNotesAreCitedByPageAndLine) {
  upstream_.SetDefault(ParagraphReplies());
  std::string english = dir_.path() + "/en.png";
  std::string chinese = dir_.path() + "/zh.png";
  ASSERT_TRUE(testing::RenderTextImage("Invoice 4711 is due on 12 March.", english));
  ASSERT_TRUE(testing::RenderTextImage("合同的付款期限是三十天。", chinese));
  std::string report = dir_.path() + "/docs/report.pdf";
  std::filesystem::create_directories(dir_.path() + "/docs");
  ASSERT_TRUE(testing::WritePdf(report, {{{"Quarterly report", "Sales grew in the north."}, ""},
                                         {{}, english},
                                         {{}, chinese},
                                         {{"Closing remarks"}, ""}}));
  std::string scan = dir_.path() + "/docs/notice.png";
  ASSERT_TRUE(testing::RenderTextImage("The office moves to Hall 7 in May.", scan));
  // Lines 120 to 168 are one paragraph of the notes.
  std::string notes_text;
  for (int i = 1; i <= 118; ++i) notes_text += "filler line " + std::to_string(i) + "\n";
  notes_text += "\n";
  for (int i = 120; i <= 168; ++i)
    notes_text += "decision " + std::to_string(i) + " of the board\n";
  notes_text += "\n";
  for (int i = 170; i <= 200; ++i) notes_text += "closing line " + std::to_string(i) + "\n";
  std::string notes = dir_.Write("docs/notes.md", notes_text);
  Start({{"MARKITDOWN_CMD", QUIREVO_CONVERT}, {"SMALL_FILE_SIZE", "1"}});

  // While the scanned pages are read, the progress names the page.
  httplib::Client cli("127.0.0.1", server_->port());
  auto pending = std::async(std::launch::async, [&] {
    return Ask("scan", "@" + report + " @" + scan + " @" + notes + " what is due?");
  });
  std::set<std::string> details;
  while (pending.wait_for(10ms) != std::future_status::ready) {
    auto res = cli.Get("/api/progress/scan");
    if (!res) continue;
    Json p = Json::parse(res->body);
    if (p.value("current_detail", "") != "")
      details.insert(p["current_file"].get<std::string>() + ": " +
                     p["current_detail"].get<std::string>());
  }
  Answer a = pending.get();
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(details.contains(report + ": OCR page 2 of 4") ||
              details.contains(report + ": OCR page 3 of 4"))
      << ::testing::PrintToString(details);

  Json sources = Json::parse(Base64URLDecode(a.sources));
  struct Case {
    std::string file;
    std::string text;  // a sentence of the passage
    Json page;         // null where the text has no pages
  };
  const Case cases[] = {
      {report, "Sales grew in the north.", Json::array({1, 1})},
      {report, "Invoice 4711 is due on 12 March.", Json::array({2, 2})},
      {report, "合同的付款期限是三十天。", Json::array({3, 3})},
      {report, "Closing remarks", Json::array({4, 4})},
      {scan, "The office moves to Hall 7 in May.", Json()},
      {notes, "decision 120 of the board", Json()},
  };
  httplib::Client api("127.0.0.1", server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The file's text as the server keeps it: its stored copy for documents.
    std::string text;
    for (const Json& s : sources) {
      if (s["path"] != c.file) continue;
      auto res = api.Get("/api/passage?path=" + httplib::detail::encode_query_param(c.file) +
                         "&start=0&end=100000000");
      ASSERT_TRUE(res);
      text = Json::parse(res->body)["text"];
      break;
    }
    ASSERT_FALSE(text.empty()) << "no source from " << c.file;
    Json source = SourceHolding(sources, c.file, text, c.text);
    ASSERT_FALSE(source.is_null()) << text;
    int64_t line = LineOf(text, c.text);
    EXPECT_LE(source["lines"][0].get<int64_t>(), line);
    EXPECT_GE(source["lines"][1].get<int64_t>(), line);
    EXPECT_EQ(source.value("page", Json()), c.page);
    // The passage endpoint cites the same range the same way.
    auto passage = api.Get("/api/passage?path=" + httplib::detail::encode_query_param(c.file) +
                           "&start=" + std::to_string(source["start_byte"].get<int64_t>()) +
                           "&end=" + std::to_string(source["end_byte"].get<int64_t>()));
    ASSERT_TRUE(passage);
    Json p = Json::parse(passage->body);
    EXPECT_EQ(p["lines"], source["lines"]);
    EXPECT_EQ(p.value("page", Json()), c.page);
  }
  // The notes' paragraph is cited exactly: the file's own lines.
  Json decisions = SourceHolding(sources, notes, notes_text, "decision 150 of the board");
  ASSERT_FALSE(decisions.is_null());
  EXPECT_EQ(decisions["lines"], Json::array({120, 168}));
}

TEST_F(DocumentsTest, LegacyPresentationIsCitedBySlide) {
  if (testing::SofficeProgram().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  upstream_.SetDefault(ParagraphReplies());
  std::string ppt = LegacyDeck(dir_,
                               "# Opening\n\nWelcome to the review.\n\n"
                               "# Terms\n\nThe warranty lasts 24 months.\n");
  ASSERT_FALSE(ppt.empty());
  Start({{"MARKITDOWN_CMD", QUIREVO_CONVERT}, {"SMALL_FILE_SIZE", "1"}});
  Answer a = Ask("deck", "@" + ppt + " how long is the warranty?");
  ASSERT_EQ(a.status, 200);
  Json sources = Json::parse(Base64URLDecode(a.sources));
  httplib::Client api("127.0.0.1", server_->port());
  auto whole = api.Get("/api/passage?path=" + httplib::detail::encode_query_param(ppt) +
                       "&start=0&end=100000");
  ASSERT_TRUE(whole);
  std::string text = Json::parse(whole->body)["text"];
  Json warranty = SourceHolding(sources, ppt, text, "The warranty lasts 24 months.");
  ASSERT_FALSE(warranty.is_null()) << text;
  EXPECT_EQ(warranty["page"], Json::array({2, 2}));
  Json welcome = SourceHolding(sources, ppt, text, "Welcome to the review.");
  ASSERT_FALSE(welcome.is_null()) << text;
  EXPECT_EQ(welcome["page"], Json::array({1, 1}));
}

TEST_F(DocumentsTest, LegacyFileWithoutTextFailsWithItsReason) {
  if (testing::SofficeProgram().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  std::string ppt = LegacyDeck(dir_, "# Opening\n\nWelcome.\n");
  ASSERT_FALSE(ppt.empty());
  // Without LibreOffice only catppt is left, and it reads nothing from this file.
  Start({{"MARKITDOWN_CMD", QUIREVO_CONVERT}, {"QUIREVO_SOFFICE", ""}});
  Answer a = Ask("old", "@" + ppt + " what is it about?");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.sources, "");
  EXPECT_TRUE(server_->WaitForLog("文件处理失败 [" + ppt + "]: convert " + ppt, 1s))
      << server_->Stderr();
  EXPECT_TRUE(server_->WaitForLog(
      "no text could be extracted (LibreOffice reads more legacy Office files", 1s));
}

}  // namespace
}  // namespace quirevo

namespace quirevo {
namespace {

// Every request the upstream got, as one text: what the model was shown while indexing and
// answering.
std::string EverythingSent(const testing::FakeUpstream& upstream) {
  std::string all;
  for (const auto& r : upstream.Requests()) all += r.body + "\n";
  return all;
}

// A folder as a system's documentation folder holds it: OpenDocument, HTML, compressed
// changelogs and files without an extension are read through the real converter; archives and
// programs are counted, never read as text, and named directly they are refused with a notice.
TEST_F(DocumentsTest, EveryKindOfFileIsReadAsTextOrAccountedFor) {
  std::string md = dir_.Write("src/letter.md", "# Letter\n\nThe warranty lasts 24 months.\n");
  std::string odt = dir_.path() + "/docs/letter.odt";
  std::filesystem::create_directories(dir_.path() + "/docs");
  ASSERT_TRUE(testing::Pandoc(md, odt));
  dir_.Write("docs/page.html",
             "<html><head><style>p{color:red}</style></head><body><p>Returns are free within "
             "30 days.</p></body></html>");
  ASSERT_EQ(std::system(("printf 'pkg (1.0-2) unstable\\n\\n  * Fixed the frobnicator.\\n' | "
                         "gzip > " +
                         dir_.path() + "/docs/changelog.Debian.gz")
                            .c_str()),
            0);
  dir_.Write("docs/copyright", "Copyright 2024 The Authors. Licence: MIT.\n");
  std::string zip = dir_.path() + "/docs/bundle.zip";
  ASSERT_EQ(std::system(("python3 -c \"import zipfile;z=zipfile.ZipFile('" + zip +
                         "','w');z.writestr('a.txt','x');z.close()\"")
                            .c_str()),
            0);
  std::filesystem::copy_file("/bin/true", dir_.path() + "/docs/tool");
  Start({{"MARKITDOWN_CMD", QUIREVO_CONVERT}});

  Answer a = Ask("kinds", "@" + dir_.path() + "/docs/ what is in these?");
  ASSERT_EQ(a.status, 200);
  std::string sent = EverythingSent(upstream_);
  for (const char* text : {"The warranty lasts 24 months.", "Returns are free within 30 days.",
                           "Fixed the frobnicator.", "Licence: MIT."}) {
    EXPECT_NE(sent.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(sent.find("color:red"), std::string::npos) << "HTML markup reached the model";
  EXPECT_EQ(sent.find("ELF"), std::string::npos) << "a program was read as text";
  EXPECT_EQ(sent.find("a.txt"), std::string::npos) << "an archive was read as text";
  std::string notices = Base64URLDecode(a.notices);
  EXPECT_NE(notices.find("skipped, not documents Quirevo can read: 1 archive, 1 binary file "
                         "(bundle.zip, tool)"),
            std::string::npos)
      << notices;

  Answer named = Ask("named", "@" + zip + " what is inside?");
  EXPECT_NE(Base64URLDecode(named.notices).find("not a document Quirevo can read (an archive)"),
            std::string::npos)
      << Base64URLDecode(named.notices);
}

// A document that fails to convert is tried once: the follow-ups name its folder again (in the
// conversation's history) without converting it again, also after a restart, and its notice is
// given once. Once the file changes it is tried again.
TEST_F(DocumentsTest, AFailedFileIsNotConvertedAgainUntilItChanges) {
  std::string calls = dir_.path() + "/calls";
  std::string converter =
      Script("failing-convert", "echo x >> " + calls + "\necho 'no text here' >&2\nexit 1\n");
  std::string scan = dir_.Write("docs/scan.pdf", "%PDF-1.4 pictures only");
  dir_.Write("docs/notes.md", "The meeting is on Tuesday.\n");
  auto converted = [&] {
    std::string text = testing::ReadFileText(calls);
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string first = "@" + dir_.path() + "/docs/ when is the meeting?";
  Start({{"MARKITDOWN_CMD", converter}});
  Answer a = Ask("once", first);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(converted(), 1);
  EXPECT_NE(Base64URLDecode(a.notices).find(scan), std::string::npos);

  testing::ChatTurns follow_up = {
      {"user", first}, {"assistant", "On Tuesday."}, {"user", "and where?"}};
  testing::ChatAnswer b = testing::PostChat(server_->port(), "once", follow_up);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(converted(), 1) << "converted again at a follow-up";
  EXPECT_EQ(Base64URLDecode(b.notices).find(scan), std::string::npos) << "notice repeated";

  // Another conversation is told once too; the memory outlives a restart.
  server_->Stop();
  Start({{"MARKITDOWN_CMD", converter}});
  testing::ChatAnswer c = testing::PostChat(server_->port(), "other", {{"user", first}});
  EXPECT_EQ(converted(), 1) << "converted again after a restart";
  EXPECT_NE(Base64URLDecode(c.notices).find(scan), std::string::npos);

  dir_.Write("docs/scan.pdf", "%PDF-1.4 pictures only, scanned again");
  testing::PostChat(server_->port(), "once", follow_up);
  EXPECT_EQ(converted(), 2) << "a changed file is tried again";
}

}  // namespace
}  // namespace quirevo
