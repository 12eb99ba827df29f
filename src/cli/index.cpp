/*
 * Indexes files through a running server by calling its index_paths tool over the Model Context
 * Protocol. RunIndex opens a session, makes the call, closes the session and prints the outcome.
 * Each message goes through McpCall::Post, which remembers the session id from the reply's headers
 * and passes streamed events or a single JSON answer to the same callback. While the call runs,
 * that callback sends progress to ProgressView and keeps the final response for PrintOutcome.
 * Errors travel up as Failure values, and RunIndex turns them into text and an exit code.
 */
#include "cli/index.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli/command_line.h"
#include "util/json.h"

namespace quirevo {
namespace {

constexpr int kBarWidth = 30;

// Why a step of the exchange failed, for the person at the terminal.
struct Failure {
  std::string message;
};

// The progress a terminal sees as one bar redrawn in place, and a pipe as one line per step.
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}
  void Show(const Json& params) {
    const double done = params.value("progress", 0.0);
    const double total = params.value("total", 0.0);
    const std::string message = params.value("message", "");
    // Without a terminal only the message is printed, one a line, and flushed so that a reader of
    // the pipe sees each step as it happens.
    if (!terminal_) {
      std::fputs((message + "\n").c_str(), stdout);
      std::fflush(stdout);
      return;
    }
    // A total of zero or a missing one gives an empty bar instead of a division by zero. With 3 of
    // 4 done, 30 * 3 / 4 = 22.5 is cut to 22 filled places.
    const int filled = total > 0 ? static_cast<int>(kBarWidth * done / total) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    // Fills the rest with dashes, and also cuts the bar to its width should progress exceed the
    // total.
    bar.resize(kBarWidth, '-');
    std::fputs(fmt::format("\r\x1b[2K[{}] {}/{}", bar, done, total).c_str(), stdout);
    std::fflush(stdout);
    drawn_ = true;
  }
  // Ends the bar's line before anything else is printed.
  void End() {
    // Does nothing when no bar was drawn, so output to a pipe gets no stray empty line.
    if (drawn_) std::fputs("\n", stdout);
    drawn_ = false;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
};

// One session with the server. Open must come first, because the reply to initialize may carry the
// session id that later requests send back. The options are held by reference and must outlive the
// object.
class McpCall {
 public:
  McpCall(const IndexOptions& options) : options_(options), client_(options.server) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(time_t{24} *
                             3600);  // a large folder takes long; progress keeps it alive
  }

  // Opens a session: initialize, then its notification.
  std::optional<Failure> Open() {
    Json init =
        Rpc("initialize", Json{{"protocolVersion", "2025-11-25"},
                               {"capabilities", Json::object()},
                               {"clientInfo", Json{{"name", "quirevo-index"}, {"version", "1"}}}});
    std::string body;
    if (auto failed = Post(init, nullptr, &body)) return failed;
    // A notification carries no id, since JSON-RPC sends no response to one; that is why it is not
    // built with Rpc, which numbers its messages.
    Json note = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    return Post(note, nullptr, nullptr);
  }

  // Calls index_paths, showing its progress; returns its result.
  std::expected<Json, Failure> IndexPaths(ProgressView& view) {
    Json call = Rpc("tools/call", Json{{"name", "index_paths"},
                                       {"arguments", Json{{"paths", options_.paths}}},
                                       {"_meta", Json{{"progressToken", "index"}}}});
    Json response;
    std::string buffer;
    // Progress and the final answer come through the same callback and are told apart by method
    // and id. Post returns only after the transfer, so capturing the locals by reference is sound.
    auto on_event = [&](const Json& message) {
      if (message.value("method", "") == "notifications/progress") {
        view.Show(message.value("params", Json::object()));
      } else if (message.contains("id")) {
        response = message;
      }
    };
    if (auto failed = Post(call, on_event, nullptr)) return std::unexpected(*failed);
    view.End();
    if (response.contains("error")) {
      return std::unexpected(Failure{response["error"].value("message", "the call failed")});
    }
    // Also covers a stream that ended without a response: the value is then still null and
    // contains neither key.
    if (!response.contains("result")) return std::unexpected(Failure{"the server gave no answer"});
    return response["result"];
  }

  void Close() {
    // A server that gave no session id has nothing to close. The result of the request is ignored,
    // as the indexing outcome is already known.
    if (session_.empty()) return;
    httplib::Headers headers = Headers();
    (void)client_.Delete("/mcp", headers);
  }

 private:
  Json Rpc(const char* method, Json params) {
    return Json{
        {"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
  }

  httplib::Headers Headers() const {
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) headers.emplace("Mcp-Session-Id", session_);
    if (!options_.token.empty()) headers.emplace("Authorization", "Bearer " + options_.token);
    return headers;
  }

  // Posts one message; events (of a stream, or the one JSON answer) go to on_event.
  std::optional<Failure> Post(const Json& message, const std::function<void(const Json&)>& on_event,
                              std::string* body);

  const IndexOptions& options_;
  httplib::Client client_;
  std::string session_;
  int next_id_ = 0;
};

// Hands on_event the JSON of each "data:" line of every whole event in pending, and leaves in
// pending the start of an event still arriving.
void TakeEvents(std::string& pending, const std::function<void(const Json&)>& on_event) {
  // The same cutting at blank lines as in the ask command: a half-received event stays in pending
  // until a later piece completes it.
  for (size_t cut; (cut = pending.find("\n\n")) != std::string::npos;) {
    std::string event = pending.substr(0, cut);
    pending.erase(0, cut + 2);
    for (size_t at = 0; at < event.size();) {
      // When no line feed is left, find gives the largest value and min turns it into the event's
      // end, so the last line is read too.
      size_t end = std::min(event.find('\n', at), event.size());
      std::string_view line(event.data() + at, end - at);
      if (line.starts_with("data:") && on_event) {
        // Each data line is parsed by itself and must hold a whole JSON message. The space after
        // the colon needs no removal because the parser skips it, and text that does not parse is
        // dropped.
        Json parsed = Json::parse(line.substr(5), nullptr, false);
        if (!parsed.is_discarded()) on_event(parsed);
      }
      at = end + 1;
    }
  }
}

Failure Unreachable(const std::string& server, httplib::Error error) {
  return Failure{fmt::format(
      "no Quirevo server answers at {} ({} failed).\nStart one in another terminal with: "
      "quirevo\nor name a running one with: quirevo index --server URL ...",
      server, httplib::to_string(error))};
}

// Why the server's answer (its status and, for a whole answer, its body) is a refusal, or
// nothing when it took the message.
std::optional<Failure> Refused(int status, const std::string& whole) {
  if (status == 401) {
    return Failure{
        "the server answered 401: missing or invalid access token\nSet "
        "QUIREVO_API_TOKEN to the server's token."};
  }
  // 202 is accepted beside 200 because the protocol's answer to a notification is 202 with no
  // body.
  if (status != 200 && status != 202) {
    return Failure{fmt::format("the server answered {}: {}", status, whole)};
  }
  return std::nullopt;
}

// Sends the message and blocks until the reply has ended. An empty on_event is allowed and
// discards the events; body, if given, receives the unstreamed text and is left empty for a
// stream.
std::optional<Failure> McpCall::Post(const Json& message,
                                     const std::function<void(const Json&)>& on_event,
                                     std::string* body) {
  httplib::Request req;
  req.method = "POST";
  req.path = "/mcp";
  req.headers = Headers();
  req.body = WriteJSON(message);
  req.set_header("Content-Type", "application/json");
  int status = 0;
  bool stream = false;
  std::string whole;
  std::string pending;
  req.response_handler = [&](const httplib::Response& res) {
    status = res.status;
    stream = res.get_header_value("Content-Type").starts_with("text/event-stream");
    // The id is replaced only when a reply carries one, so replies without the header keep the
    // session going.
    if (std::string id = res.get_header_value("Mcp-Session-Id"); !id.empty()) session_ = id;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    // A refusal is gathered as text even when it is typed as a stream, so that Refused can show
    // it.
    if (!stream || status != 200) {
      whole.append(data, size);
      return true;
    }
    pending.append(data, size);
    TakeEvents(pending, on_event);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client_.send(req, res, error)) return Unreachable(options_.server, error);
  if (auto refused = Refused(status, whole)) return refused;
  // A server may answer with plain JSON instead of a stream; the callback then gets that one
  // message as if it were an event.
  if (!stream && !whole.empty() && on_event) {
    Json parsed = Json::parse(whole, nullptr, false);
    if (!parsed.is_discarded()) on_event(parsed);
  }
  if (body) *body = whole;
  return std::nullopt;
}

// Prints the outcome: the files indexed on standard output, failures on standard error.
// Returns whether everything worked.
bool PrintOutcome(const Json& result) {
  const Json& structured = result.value("structuredContent", Json::object());
  // A tool failure arrives as a normal result with this flag, not as a JSON-RPC error, so it is
  // checked before the file list is read.
  if (result.value("isError", false)) {
    std::string text;
    for (const Json& c : result.value("content", Json::array())) text += c.value("text", "");
    std::fputs(fmt::format("quirevo: indexing failed: {}\n", text).c_str(), stderr);
    return false;
  }
  int indexed = 0;
  int unchanged = 0;
  int failed = 0;
  for (const Json& f : structured.value("files", Json::array())) {
    std::string outcome = f.value("outcome", "");
    std::string path = f.value("path", "");
    if (outcome == "failed") {
      ++failed;
      std::fputs(fmt::format("failed: {}: {}\n", path, f.value("reason", "")).c_str(), stderr);
    } else {
      (outcome == "indexed" ? indexed : unchanged) += 1;
      std::fputs(fmt::format("{}: {}\n", outcome, path).c_str(), stdout);
    }
  }
  for (const Json& n : structured.value("notices", Json::array())) {
    std::string path = n.value("path", "");
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) continue;  // its files are listed above
    std::fputs(fmt::format("note: {}: {}\n", path, n.value("reason", "")).c_str(), stderr);
  }
  std::fputs(
      fmt::format("{} indexed, {} unchanged, {} failed\n", indexed, unchanged, failed).c_str(),
      stdout);
  // Only failed files decide the result: one indexed, one unchanged and one failed file give false
  // and exit code 1, while notes alone do not.
  return failed == 0;
}

}  // namespace

int RunIndex(const IndexOptions& options) {
  McpCall call(options);
  if (auto failed = call.Open()) {
    std::fputs(("quirevo: " + failed->message + "\n").c_str(), stderr);
    return kExitFailed;
  }
  // The check is on standard output because the bar is drawn there.
  ProgressView view(isatty(STDOUT_FILENO) == 1);
  auto result = call.IndexPaths(view);
  // Closing comes before the result is examined, so the session ends after a failed call too.
  call.Close();
  if (!result) {
    std::fputs(("quirevo: " + result.error().message + "\n").c_str(), stderr);
    return kExitFailed;
  }
  return PrintOutcome(*result) ? kExitOk : kExitFailed;
}

}  // namespace quirevo
