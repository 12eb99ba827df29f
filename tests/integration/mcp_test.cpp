// The Model Context Protocol with the real binary: the HTTP transport at /mcp (handshake, tool
// list, tool calls, progress as an event stream, bad arguments, sessions, access rules), the same
// over standard input and output (`quirevo mcp`), and `quirevo index` on a terminal and a pipe.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server_test.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace quirevo {
namespace {

using testing::ServerTest;

// Exercises the server's MCP support from outside, as a client would. The HTTP tests build
// JSON-RPC requests with Request, Initialize and Call, post them through PostMcp and read the
// answer from an McpReply, parsed whole or split into stream events. Send carries the session id
// that Open stores, so a test must open a session, or set session_ itself, before using it. The
// last two tests start the binary as a child process instead: one talks to it through redirected
// standard input, the other compares the index command on a pseudo-terminal and on a pipe.
struct McpReply {
  int status = 0;
  std::string type;     // Content-Type
  std::string session;  // Mcp-Session-Id
  std::string body;
};

// A request that gets no response returns a default McpReply with status 0, so a caller's status
// check fails instead of dereferencing an empty result. The headers come by value because the
// function adds its own to those of the test case.
McpReply PostMcp(int port, const Json& message, const std::string& session = "",
                 httplib::Headers headers = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  // Both types are accepted because the same tool call may be answered with one JSON body or with
  // an event stream.
  headers.emplace("Accept", "application/json, text/event-stream");
  // An empty session leaves the header out altogether, which the server treats differently from an
  // unknown id: a ping gets 400 without the header and 404 with a session it does not know.
  if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
  auto res = cli.Post("/mcp", headers, WriteJSON(message), "application/json");
  if (!res) return {};
  return McpReply{res->status, res->get_header_value("Content-Type"),
                  res->get_header_value("Mcp-Session-Id"), res->body};
}

// Builds a message with an id, which obliges the server to reply. Notifications have no id, so the
// tests write those out by hand.
Json Request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Uses id 1; the tests number their other requests from 2, so replies can be told apart by id
// where several share one output.
Json Initialize(const std::string& version = "2025-11-25") {
  return Request(1, "initialize",
                 Json{{"protocolVersion", version},
                      {"capabilities", Json::object()},
                      {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}});
}

// The tool's name travels inside the params while the method stays tools/call. An unknown tool is
// therefore expected to be a params error (-32602), not an unknown method (-32601).
Json Call(int id, const std::string& tool, Json arguments) {
  return Request(id, "tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}});
}

// The JSON messages of an event stream's data lines, in order.
std::vector<Json> Events(const std::string& body) {
  std::vector<Json> out;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find('\n', at);
    // The 6 is the length of "data: ". For "data: {}\n" at position 0 the newline is at 8, so 8 -
    // 0 - 6 = 2 characters are parsed. Each message must sit on a single data line. Text that is
    // not JSON becomes a discarded value instead of throwing.
    out.push_back(Json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
    at = end;
  }
  return out;
}

// Parses without exceptions, so a body that is not JSON gives a discarded value at this point.
Json Parsed(const McpReply& reply) { return Json::parse(reply.body, nullptr, false); }

class McpTest : public ServerTest {
 protected:
  // Starts the server and opens a session.
  void Open(std::map<std::string, std::string> env = {}) {
    // The environment must be complete here, since the server reads it as it starts. A failed
    // ASSERT below leaves only Open, not the test that called it.
    Start(std::move(env));
    McpReply init = PostMcp(server_->port(), Initialize());
    ASSERT_EQ(init.status, 200) << init.body;
    session_ = init.session;
    ASSERT_EQ(session_.size(), 32u);
  }
  McpReply Send(const Json& message) { return PostMcp(server_->port(), message, session_); }

  // Empty until Open or a test sets it; while it is empty, Send posts without a session header.
  std::string session_;
};

TEST_F(McpTest, NegotiatesTheVersionAndListsTheTools) {
  Start();
  struct Case {
    std::string asked, agreed;
  };
  // A version the server knows is agreed as asked; an unknown one, here 2099-01-01, is answered
  // with 2025-11-25 rather than refused.
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2099-01-01", "2025-11-25"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    McpReply init = PostMcp(server_->port(), Initialize(c.asked));
    ASSERT_EQ(init.status, 200) << init.body;
    Json result = Parsed(init)["result"];
    EXPECT_EQ(result["protocolVersion"], c.agreed);
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_EQ(result["serverInfo"]["name"], "quirevo");
  }
  // This test starts the server without Open, so it has to fetch a session before Send can be
  // used.
  session_ = PostMcp(server_->port(), Initialize()).session;
  McpReply listed = Send(Request(2, "tools/list"));
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> names;
  // Copied out of the parsed reply, because Parsed returns a temporary and a reference into it
  // would dangle during the loop.
  Json tools = Parsed(listed)["result"]["tools"];
  for (const Json& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
  }
  // Compared as a vector, so the order in which the tools are listed matters as well as their
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"search_files", "read_passage", "list_library",
                                             "index_paths"}));
  McpReply ping = Send(Request(3, "ping"));
  EXPECT_EQ(Parsed(ping)["result"], Json::object());
  // A notification has no id and so gets no JSON-RPC reply: the server accepts it with 202 and an
  // empty body.
  McpReply note = Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
}

TEST_F(McpTest, SearchesReadsAndListsTheLibrary) {
  const std::string file =
      dir_.Write("docs/warranty.md", "The warranty lasts 24 months.\nReturns within 30 days.\n");
  Open();
  McpReply found = Send(Call(2, "search_files",
                             Json{{"question", "how long is the warranty?"},
                                  {"paths", Json::array({dir_.path() + "/docs"})}}));
  ASSERT_EQ(found.status, 200) << found.body;
  Json result = Parsed(found)["result"];
  ASSERT_EQ(result["isError"], false) << found.body;
  // A reference into result, which has to stay alive and unchanged while the passages are checked.
  const Json& passages = result["structuredContent"]["passages"];
  ASSERT_EQ(passages.size(), 1u) << found.body;
  EXPECT_EQ(passages[0]["path"], file);
  EXPECT_EQ(passages[0]["chunk_id"], "chunk_001");
  // Line numbers start at 1 and include both ends, so the two-line file is the range 1 to 2.
  EXPECT_EQ(passages[0]["lines"], Json::array({1, 2}));
  EXPECT_NE(passages[0]["text"].get<std::string>().find("24 months"), std::string::npos);
  // The same result as text, for clients that read only text.
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()),
            result["structuredContent"]);

  McpReply chunk = Send(Call(3, "read_passage", Json{{"path", file}, {"chunk_id", "chunk_001"}}));
  EXPECT_EQ(Parsed(chunk)["result"]["structuredContent"]["text"],
            "The warranty lasts 24 months.\nReturns within 30 days.\n");
  McpReply lines =
      Send(Call(4, "read_passage", Json{{"path", file}, {"start_line", 2}, {"end_line", 9}}));
  EXPECT_EQ(Parsed(lines)["result"]["structuredContent"]["text"], "Returns within 30 days.\n");
  EXPECT_EQ(Parsed(lines)["result"]["structuredContent"]["lines"], Json::array({2, 2}));
  McpReply listed = Send(Call(5, "list_library", Json{{"folder", dir_.path() + "/docs"}}));
  Json files = Parsed(listed)["result"]["structuredContent"]["files"];
  ASSERT_EQ(files.size(), 1u) << listed.body;
  EXPECT_EQ(files[0]["path"], file);
  EXPECT_FALSE(files[0]["summary"].get<std::string>().empty());
  // A file outside the library is a failed call the agent can read, not a protocol error.
  McpReply outside =
      Send(Call(6, "read_passage", Json{{"path", "/etc/hostname"}, {"start_line", 1}}));
  EXPECT_EQ(Parsed(outside)["result"]["isError"], true) << outside.body;
}

TEST_F(McpTest, IndexingStreamsProgressThenPerFileOutcomes) {
  dir_.Write("lib/a.md", "alpha\n");
  dir_.Write("lib/b.md", "beta\n");
  Open();
  // One path is a folder with two files and the other does not exist, so a single call shows both
  // outcomes.
  Json call = Call(2, "index_paths",
                   Json{{"paths", Json::array({dir_.path() + "/lib", dir_.path() + "/none"})}});
  // The progress token makes the reply an event stream. The second call below has none and gets
  // plain JSON.
  call["params"]["_meta"] = Json{{"progressToken", "p1"}};
  McpReply streamed = Send(call);
  ASSERT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.type.starts_with("text/event-stream")) << streamed.type;
  std::vector<Json> events = Events(streamed.body);
  ASSERT_GE(events.size(), 2u) << streamed.body;
  // Starts below zero so that a first progress value of 0 still counts as an increase.
  double last = -1;
  // Stops before the last event, which carries the result and not a progress notification.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["method"], "notifications/progress");
    EXPECT_EQ(events[i]["params"]["progressToken"], "p1");
    EXPECT_GT(events[i]["params"]["progress"].get<double>(), last);
    last = events[i]["params"]["progress"];
  }
  // Progress ends at 2, the number of files in lib; the missing path shows up as the one failure
  // in the result.
  EXPECT_EQ(last, 2);
  const Json& result = events.back()["result"]["structuredContent"];
  EXPECT_EQ(result["failed"], 1) << streamed.body;
  std::map<std::string, std::string> outcomes;
  // Keyed by path, so the check does not depend on the order in which the files finish.
  for (const Json& f : result["files"]) outcomes[f["path"]] = f["outcome"];
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{dir_.path() + "/lib/a.md", "indexed"},
                                                          {dir_.path() + "/lib/b.md", "indexed"},
                                                          {dir_.path() + "/none", "failed"}}));
  // Indexed once: the same call again finds both unchanged and asks the model nothing.
  size_t asked = upstream_.Requests().size();
  McpReply again =
      Send(Call(3, "index_paths", Json{{"paths", Json::array({dir_.path() + "/lib"})}}));
  EXPECT_TRUE(again.type.starts_with("application/json"));
  Json files = Parsed(again)["result"]["structuredContent"]["files"];
  ASSERT_EQ(files.size(), 2u) << again.body;
  for (const Json& f : files) {
    EXPECT_EQ(f["outcome"], "unchanged");
  }
  EXPECT_EQ(upstream_.Requests().size(), asked);
}

TEST_F(McpTest, BadMessagesAreErrorsAndTheServerGoesOn) {
  Open();
  struct Case {
    std::string name;
    Json message;
    int code;
  };
  // The codes are those of JSON-RPC: -32602 for bad parameters, -32601 for an unknown method and
  // -32600 for a message that is not a valid request, here one without the jsonrpc member.
  const Case cases[] = {
      {"missing question", Call(2, "search_files", Json::object()), -32602},
      {"question of a number", Call(3, "search_files", Json{{"question", 5}}), -32602},
      {"paths not a list", Call(4, "index_paths", Json{{"paths", "x"}}), -32602},
      {"no paths", Call(5, "index_paths", Json{{"paths", Json::array()}}), -32602},
      {"chunk and lines",
       Call(6, "read_passage", Json{{"path", "/x"}, {"chunk_id", "c"}, {"start_line", 1}}), -32602},
      {"unknown tool", Call(7, "format_disk", Json::object()), -32602},
      {"unknown method", Request(8, "resources/list"), -32601},
      {"not JSON-RPC", Json{{"id", 9}, {"method", "ping"}}, -32600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpReply reply = Send(c.message);
    Json error = Parsed(reply)["error"];
    EXPECT_EQ(error["code"], c.code) << reply.body;
  }
  httplib::Client cli("127.0.0.1", server_->port());
  // Posted directly because PostMcp serialises a Json value and so cannot send broken text.
  auto broken = cli.Post("/mcp", {{"Mcp-Session-Id", session_}}, "{not json", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(Parsed({broken->status, "", "", broken->body})["error"]["code"], -32700);
  EXPECT_EQ(PostMcp(server_->port(), Request(10, "ping")).status, 400);  // no session
  EXPECT_EQ(PostMcp(server_->port(), Request(11, "ping"), "feedbeef").status, 404);
  EXPECT_EQ(cli.Get("/mcp")->status, 405);
  // Deleting with the session header ends that session; the same id is then answered like one the
  // server does not know.
  auto ended = cli.Delete("/mcp", httplib::Headers{{"Mcp-Session-Id", session_}});
  EXPECT_EQ(ended->status, 200);
  EXPECT_EQ(Send(Request(12, "ping")).status, 404);               // the session has ended
  EXPECT_EQ(PostMcp(server_->port(), Initialize()).status, 200);  // and the server goes on
}

TEST_F(McpTest, TheApiAccessRulesHold) {
  // Open cannot be used here: it initialises without a token, which this server answers with 401.
  Start({{"QUIREVO_API_TOKEN", "tok-123"}});
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  // The foreign origin comes with the right token, so its 403 can only be due to the origin.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"foreign origin",
       {{"Authorization", "Bearer tok-123"}, {"Origin", "https://evil.example"}},
       403},
      {"token", {{"Authorization", "Bearer tok-123"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PostMcp(server_->port(), Initialize(), "", c.headers).status, c.status);
  }
  // The server's own page may call it: the pre-flight lets the protocol's headers through.
  httplib::Client cli("127.0.0.1", server_->port());
  // Browsers send a pre-flight without credentials, so it has to succeed without the token
  // although the server demands one elsewhere.
  auto pre = cli.Options("/mcp", {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())},
                                  {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Mcp-Session-Id"),
            std::string::npos);
  // Without this header a browser hides Mcp-Session-Id from the page's script, which could then
  // not continue the session.
  EXPECT_EQ(pre->get_header_value("Access-Control-Expose-Headers"), "Mcp-Session-Id");
}

// Runs the binary in folder with standard input from a file; returns its output.
Result<ProcessOutput> RunWithInput(const std::string& binary, const std::string& folder,
                                   const std::vector<std::string>& args, const std::string& input,
                                   std::vector<std::string> env) {
  // The first argument after the script becomes $0, the folder, and the rest become "$@", the
  // binary and its arguments. With args {"mcp"} the shell runs the binary with mcp and in.txt as
  // its input. The folder must be an absolute path, because $0 is used again after the cd. Through
  // exec the binary replaces the shell, so the exit status is its own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" < \"$0/in.txt\"",
                                   folder, binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Written and closed before the child starts, so the child finds the full input and then its
  // end.
  FILE* f = std::fopen((folder + "/in.txt").c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  return RunProcess(argv, env, ProcessLimits{std::chrono::seconds(60)});
}

TEST_F(McpTest, SpeaksOverStandardInputAndOutput) {
  const std::string file = dir_.Write("notes/todo.md", "Due: the tax form.\n");
  // This test does not call Start: the copied binary is the server here, given the fake upstream
  // and the data folder through its environment.
  const std::string binary = testing::CopyServerBinary(dir_);
  // Five lines are sent at once: a handshake (id 1), a notification, a line that is not JSON, an
  // indexing call (id 2) and a search with a wrong argument type (id 3). The broken line sits in
  // the middle to show that the messages after it are still answered.
  std::string input = WriteJSON(Initialize()) + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                      "not json\n" +
                      WriteJSON(Call(2, "index_paths", Json{{"paths", Json::array({file})}})) +
                      "\n" + WriteJSON(Call(3, "search_files", Json{{"question", 1}})) + "\n";
  auto ran = RunWithInput(
      binary, dir_.path(), {"mcp"}, input,
      {"DEEPSEEK_API_KEY=k", "DEEPSEEK_BASE_URL=" + upstream_.base_url(), "DATA_DIR=" + data_});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_status, 0) << ran->stderr_text;
  // Replies are looked up by id, so the test does not rely on their order.
  std::map<int, Json> by_id;
  std::vector<std::string> lines;
  for (std::string_view line : Split(ran->stdout_text, '\n')) {
    if (line.empty()) continue;
    Json message = Json::parse(line, nullptr, false);
    ASSERT_FALSE(message.is_discarded()) << "not a message on standard output: " << line;
    if (message["id"].is_number_integer()) by_id[message["id"]] = message;
    // Reading a missing member of a non-const Json adds it as null, so a message without an id
    // lands here too and must also be the parse error. No progress messages are expected, because
    // the indexing call carries no token.
    if (message["id"].is_null()) {
      EXPECT_EQ(message["error"]["code"], -32700);
    }
  }
  EXPECT_EQ(by_id[1]["result"]["serverInfo"]["name"], "quirevo");
  EXPECT_EQ(by_id[2]["result"]["structuredContent"]["files"][0]["outcome"], "indexed")
      << ran->stdout_text;
  EXPECT_EQ(by_id[3]["error"]["code"], -32602);
  // The status line belongs on standard error, as standard output may carry protocol messages
  // only.
  EXPECT_NE(ran->stderr_text.find("quirevo mcp: serving"), std::string::npos);
}

struct TerminalRun {
  // Stays -1 when the process did not end by exiting, for example when a signal killed it.
  int exit = -1;
  // Holds standard output and standard error mixed together, since both go to the same terminal.
  std::string output;
};

// Runs the binary on a pseudo-terminal, as a person at a terminal would.
TerminalRun RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  int master = -1;
  // Returns twice: 0 in the child, whose standard streams are now the new terminal, and the
  // child's id in the parent, which reads the other end through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // putenv keeps the pointer instead of copying the string, so the strings must live until
    // execv. They are added to the inherited environment.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(binary.c_str(), argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process.
    _exit(127);
  }
  TerminalRun run;
  char buf[4096];
  // On Linux, reading the master end fails once the child has closed the terminal, so an error
  // here is the normal end of the output.
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  // Waits after the output has been drained; a child blocked on a full terminal buffer would not
  // exit otherwise.
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(McpTest, IndexCommandShowsABarOnATerminalAndLinesOnAPipe) {
  dir_.Write("lib/a.md", "alpha\n");
  Start();
  testing::TempDir client;
  const std::string binary = testing::CopyServerBinary(client);
  // The client is told nothing but the port, which is how it finds the running server.
  const std::string port = "PORT=" + std::to_string(server_->port());

  TerminalRun terminal = RunOnTerminal(binary, {"index", dir_.path() + "/lib/a.md"}, {port});
  EXPECT_EQ(terminal.exit, 0) << terminal.output;
  // The carriage return and the erase-line sequence redraw the bar in place; with 1 of 1 files
  // done it is full.
  EXPECT_NE(terminal.output.find("\r\x1b[2K[##############################] 1/1"),
            std::string::npos)
      << terminal.output;
  EXPECT_NE(terminal.output.find("indexed: " + dir_.path() + "/lib/a.md"), std::string::npos);

  // On a pipe: plain lines, no bar; relative paths are the caller's; a failure sets the code.
  dir_.Write("lib/b.md", "beta\n");
  // The shell changes to the test folder first, so lib and missing.md are relative to it, while
  // the output names absolute paths. The terminal run has already indexed a.md, which leaves b.md
  // as the one file to index.
  auto piped = RunProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path(), binary,
                           "index", "lib", "missing.md"},
                          {port}, ProcessLimits{std::chrono::seconds(60)});
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->exit_status, 1) << piped->stderr_text;
  EXPECT_EQ(piped->stdout_text.find('\r'), std::string::npos);
  EXPECT_NE(piped->stdout_text.find("indexed 1 of 1 files: " + dir_.path() + "/lib/b.md\n"),
            std::string::npos)
      << piped->stdout_text;
  EXPECT_NE(piped->stdout_text.find("unchanged: " + dir_.path() + "/lib/a.md\n"),
            std::string::npos);
  EXPECT_NE(piped->stderr_text.find("failed: " + dir_.path() + "/missing.md: not found"),
            std::string::npos)
      << piped->stderr_text;

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Exit code 2 means the command line was wrong; 1 means it was understood but the work failed.
  const Case cases[] = {
      {{"index"}, 2, "index needs a file or folder"},
      {{"index", "--colour", "x"}, 2, "unknown option --colour"},
      {{"index", "--server", "http://127.0.0.1:1", "x"}, 1, "no Quirevo server answers"},
      {{"mcp", "extra"}, 2, "mcp takes no arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto ran = RunProcess(
        [&] {
          std::vector<std::string> argv = {binary};
          argv.insert(argv.end(), c.args.begin(), c.args.end());
          return argv;
        }(),
        {port}, ProcessLimits{std::chrono::seconds(60)});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_status, c.exit);
    EXPECT_NE(ran->stderr_text.find(c.err), std::string::npos) << ran->stderr_text;
  }
}

}  // namespace
}  // namespace quirevo
