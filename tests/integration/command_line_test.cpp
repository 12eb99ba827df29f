// The command line of the real binary: help, version and usage errors with their exit codes, and
// `quirevo ask` against a running server (streamed and --json answers, sources, a continued
// conversation, no server, a refused token).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "util/json.h"
#include "util/process.h"

namespace quirevo {
namespace {

// What one run of the binary left behind. An exit of -1 means RunProcess gave no result, which
// matches none of the exit codes expected below.
struct CommandRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the binary with the arguments in folder, with the extra environment.
CommandRun Quirevo(const std::string& binary, const std::string& folder,
                   const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The shell takes folder as $0 and the binary with its arguments as "$@", so spaces and quotes
  // in them need no escaping. A failed cd stops the run, and exec puts the binary in the shell's
  // place, so the exit status is the binary's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder, binary};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = RunProcess(argv, env, ProcessLimits{std::chrono::seconds(60)});
  if (!ran) return CommandRun{};
  return CommandRun{ran->exit_status, ran->stdout_text, ran->stderr_text};
}

// An empty part is found in any text, so an empty out or err in the table of cases below leaves
// that stream unchecked.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CommandLineTest, HelpVersionAndUsage) {
  testing::TempDir dir;
  const std::string binary = testing::CopyServerBinary(dir);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "quirevo ask QUESTION", ""},
      {{"-h"}, 0, "quirevo --version", ""},
      {{"--version"}, 0, "quirevo 0.", ""},
      {{"ask", "--help"}, 0, "--conversation ID", ""},
      {{"frobnicate"}, 2, "", "unknown command frobnicate"},
      {{"ask"}, 2, "", "ask needs a question"},
      {{"ask", "--server"}, 2, "", "--server needs a value"},
      {{"ask", "--colour", "hi"}, 2, "", "unknown option --colour"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its first two arguments, as the checks in the loop share the same
    // lines.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CommandRun r = Quirevo(binary, dir.path(), c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    // Neither help nor a usage error starts a server.
    EXPECT_FALSE(Has(r.err, "listening on")) << r.err;
  }
}

// Runs `quirevo ask` against a real server whose upstream is a fake. A test calls Start before
// Ask, which needs the port and the copied binary. server_ is declared after the folders and
// upstream_, so it is destroyed before them.
class AskTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {}) {
    // The replies are in place before the server starts, so a request it makes while starting
    // would already find them.
    upstream_.SetDefault(testing::PipelineReplies());
    server_ = testing::ServerAgainst(dir_, upstream_.base_url(), std::move(env));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    binary_ = testing::CopyServerBinary(client_dir_);
  }
  CommandRun Ask(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // The client learns the server's port from its environment; it runs in dir_, so relative
    // references resolve there.
    env.push_back("PORT=" + std::to_string(server_->port()));
    std::vector<std::string> all = {"ask"};
    all.insert(all.end(), args.begin(), args.end());
    return Quirevo(binary_, dir_.path(), all, env);
  }

  testing::TempDir dir_;
  testing::TempDir client_dir_;
  testing::FakeUpstream upstream_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::string binary_;
};

TEST_F(AskTest, StreamsTheAnswerThenItsSourcesAndContinuesTheConversation) {
  const std::string file =
      dir_.Write("notes/todo.md", "Due this week: the tax form.\nAlso the dentist.\n");
  Start();
  // A relative reference is the asker's folder, wherever the server runs.
  CommandRun first = Ask({"@./notes/ what is due this week?"});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.out, "answer\n\nSources:\n  [1] " + file + ", lines 1-2\n");
  EXPECT_TRUE(Has(first.err, "conversation: cli-")) << first.err;

  CommandRun json = Ask({"--json", "--conversation", "c7", "@./notes/todo.md", "and", "after?"});
  ASSERT_EQ(json.exit, 0) << json.err;
  // With exceptions turned off, output that isn't JSON gives a discarded value, which fails the
  // is_object check and prints the output.
  Json answer = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << json.out;
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "answer");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/chats/c7")) << server_->Stderr();
  // The question went upstream whole, the reference named by its file.
  bool asked = false;
  for (const auto& r : upstream_.Requests()) {
    // The words were passed as separate arguments, so finding "and after?" shows they were joined
    // by a space. Requests that IsInternalRequest picks out don't count, even if they quote the
    // question.
    if (!testing::IsInternalRequest(r) && Has(r.body, "and after?")) asked = true;
  }
  EXPECT_TRUE(asked);
}

TEST_F(AskTest, SaysHowToStartAServerOrWhichTokenIsMissing) {
  // This part runs before Start, so it needs its own folder and copy of the binary; binary_ is
  // still empty here.
  testing::TempDir elsewhere;
  const std::string binary = testing::CopyServerBinary(elsewhere);
  CommandRun none =
      Quirevo(binary, elsewhere.path(), {"ask", "--server", "http://127.0.0.1:1", "hi"});
  EXPECT_EQ(none.exit, 1);
  EXPECT_TRUE(Has(none.err, "no Quirevo server answers at http://127.0.0.1:1")) << none.err;
  EXPECT_TRUE(Has(none.err, "Start one")) << none.err;
  EXPECT_EQ(none.out, "");

  // Both calls below reach the same server and differ only in the client's environment: without
  // the token the answer is 401, with it the question goes through.
  Start({{"QUIREVO_API_TOKEN", "s3cret-token"}});
  CommandRun refused = Ask({"hello"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(Has(refused.err, "401")) << refused.err;
  EXPECT_TRUE(Has(refused.err, "QUIREVO_API_TOKEN")) << refused.err;
  CommandRun let_in = Ask({"hello"}, {"QUIREVO_API_TOKEN=s3cret-token"});
  EXPECT_EQ(let_in.exit, 0) << let_in.err;
  // A question without a reference prints no "Sources:" part.
  EXPECT_EQ(let_in.out, "answer\n");
}

}  // namespace
}  // namespace quirevo
