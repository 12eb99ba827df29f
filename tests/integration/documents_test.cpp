// Documents as people have them, indexed by the real binary with the fake upstream as the model:
// converters that hang, documents without text, and what the sources of an answer point at.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ServerProcess;
using testing::TempDir;

struct Answer {
  int status = 0;
  std::string body;
  std::string sources;  // X-Quirevo-Sources
};

class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override { upstream_.SetDefault(testing::PipelineReplies()); }

  void Start(std::map<std::string, std::string> env = {}) {
    server_ = testing::ServerAgainst(dir_, upstream_.base_url(), std::move(env));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }

  Answer Ask(const std::string& conversation, const std::string& question) {
    Json body = {{"model", "m"},
                 {"stream", false},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", question}}})}};
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_read_timeout(300, 0);
    auto res = cli.Post("/v1/chat/completions", {{"X-Conversation-Id", conversation}}, body.dump(),
                        "application/json");
    Answer a;
    if (!res) {
      ADD_FAILURE() << "request failed";
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.sources = res->get_header_value("X-Quirevo-Sources");
    return a;
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

bool Alive(pid_t pid) {
  std::string stat = testing::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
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
  for (int i = 0; i < 100 && Alive(helper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(helper)) << "the converter's own child outlived the limit";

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

}  // namespace
}  // namespace quirevo
