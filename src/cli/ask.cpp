/*
 * Sends one question to a server's chat completions endpoint and shows the reply in the terminal.
 * RunAsk builds the request; its response handler reads status and headers before the content
 * receiver gets any body bytes. A streamed 200 reply goes through EventPrinter, which cuts it into
 * events and prints their text at once, while a refusal or a JSON-mode answer is gathered whole
 * and printed after the transfer. The list of sources may come in the head or in a stream comment,
 * so RunAsk prints it only at the end. Answers go to standard output; notices, progress and errors
 * go to standard error.
 */
#include "cli/ask.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string_view>

#include "cli/command_line.h"
#include "util/json.h"
#include "util/md5.h"

namespace quirevo {
namespace {

// Twelve random hex digits give 16^12 = 2^48 values, so two runs are very unlikely to share an id.
// RunAsk prints the id at the end so that the user can continue the conversation.
std::string NewConversationID() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id = "cli-";
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[digit(random)];
  return id;
}

// The header's base64url JSON list, or an empty list when it is absent or unreadable.
Json DecodeHeaderList(const std::string& value) {
  if (value.empty()) return Json::array();
  auto decoded = Base64URLDecode(value);
  if (!decoded) return Json::array();
  // With exceptions off, malformed JSON comes back as a discarded value. That is not an array, so
  // it ends as the empty list like the other failures.
  Json list = Json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  return list.is_array() ? list : Json::array();
}

// "lines 3-9" or "page 2" / "pages 2-3" of a source's citation.
std::string Where(const Json& source) {
  // The pair holds the first and last number, both included: [3, 9] uses the plural word, [2, 2]
  // the singular with one number. Any other shape gives an empty string, and PrintSources then
  // drops the comma too.
  auto range = [](const Json& pair, const char* one, const char* many) -> std::string {
    if (!pair.is_array() || pair.size() != 2) return "";
    const auto first = pair[0].get<int64_t>();
    const auto last = pair[1].get<int64_t>();
    if (first == last) return fmt::format("{} {}", one, first);
    return fmt::format("{} {}-{}", many, first, last);
  };
  if (source.contains("page")) return range(source["page"], "page", "pages");
  if (source.contains("lines")) return range(source["lines"], "line", "lines");
  return "";
}

void PrintSources(const Json& sources) {
  if (sources.empty()) return;
  std::fputs("\nSources:\n", stdout);
  int n = 0;
  for (const Json& s : sources) {
    // An entry without a usable path is skipped before n grows, so the printed numbers run on
    // without a gap.
    if (!s.is_object() || !s.contains("path") || !s["path"].is_string()) continue;
    std::string where = Where(s);
    std::fputs(fmt::format("  [{}] {}{}\n", ++n, s["path"].get<std::string>(),
                           where.empty() ? "" : ", " + where)
                   .c_str(),
               stdout);
  }
}

void PrintNotices(const Json& notices) {
  for (const Json& n : notices) {
    if (!n.is_object()) continue;
    std::string path = n.value("path", "");
    std::string reason = n.value("reason", "");
    std::fputs(fmt::format("not used: {}{}{}\n", path, path.empty() ? "" : ": ", reason).c_str(),
               stderr);
  }
}

// The message of an OpenAI-form error body, or the body itself.
std::string ErrorMessage(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && parsed.contains("error")) {
    const Json& error = parsed["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return error["message"].get<std::string>();
    }
    if (error.is_string()) return error.get<std::string>();
  }
  return body;
}

// Reads the answer's events as they come and writes their text at once.
class EventPrinter {
 public:
  // Pieces arrive cut at arbitrary places, so an event is handled only once its closing blank line
  // is in the buffer. After "data: a\n\ndata: b" the first event is taken out and "data: b" waits
  // for the next call.
  bool Feed(const char* data, size_t size) {
    buffer_.append(data, size);
    for (size_t cut; (cut = buffer_.find("\n\n")) != std::string::npos;) {
      std::string event = buffer_.substr(0, cut);
      buffer_.erase(0, cut + 2);
      for (std::string_view line : SplitLines(event)) Line(line);
    }
    return true;
  }
  bool ended_with_error() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool wrote() const { return wrote_; }
  // The list a comment of the stream named, base64url as the header of that name carries it;
  // empty when none came (the head carried it).
  const std::string& named(const std::string& name) const {
    static const std::string kNone;
    auto it = named_.find(name);
    return it == named_.end() ? kNone : it->second;
  }

 private:
  // The views point into the caller's text, which must outlive them; Feed keeps its event string
  // alive through the loop. A line feed at the end yields one more empty line, which Line ignores.
  static std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // A comment: the server's progress while it indexes (shown on a terminal), or a list the
  // answer's head could not carry because it left before the list was known.
  void Comment(std::string_view text) {
    if (text.starts_with(' ')) text.remove_prefix(1);
    for (const char* name : {"X-Quirevo-Sources", "X-Quirevo-Notices"}) {
      std::string prefix = std::string(name) + ": ";
      if (text.starts_with(prefix)) {
        // Both lists are kept for named(), but only notices are printed here, while the answer is
        // still running. The progress text is erased first, or the notice would be written onto
        // the end of it.
        named_[name] = std::string(text.substr(prefix.size()));
        if (name == std::string_view("X-Quirevo-Notices")) {
          EndProgress();
          PrintNotices(DecodeHeaderList(named_[name]));
        }
        return;
      }
    }
    if (progress_shown_ || isatty(STDERR_FILENO) != 0) {
      // Carriage return plus the erase code clears the current terminal line, so each progress
      // text replaces the one before it.
      std::fputs(fmt::format("\r\033[K{}", text).c_str(), stderr);
      progress_shown_ = true;
    }
  }

  void EndProgress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
  }

  void Line(std::string_view line) {
    if (line.starts_with(":")) {
      Comment(line.substr(1));
      return;
    }
    // Progress shares the terminal with the answer, so it has to be gone before any answer text is
    // written.
    EndProgress();
    if (!line.starts_with("data:")) return;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (line == "[DONE]") return;
    Json chunk = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!chunk.is_object()) return;
    if (chunk.contains("error")) {
      // The error is only stored here. RunAsk reports it after the transfer, below whatever text
      // was already printed.
      error_ = ErrorMessage(std::string(line));
      return;
    }
    const Json* choices = chunk.contains("choices") ? &chunk["choices"] : nullptr;
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Json& delta = (*choices)[0].value("delta", Json::object());
    if (!delta.is_object() || !delta.contains("content") || !delta["content"].is_string()) return;
    const std::string& text = delta["content"].get_ref<const std::string&>();
    // Writing by length keeps text that contains a zero byte whole, and the flush shows each piece
    // as it arrives instead of when the buffer fills.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    wrote_ = wrote_ || !text.empty();
  }

  std::string buffer_;
  std::string error_;
  bool wrote_ = false;
  bool progress_shown_ = false;
  std::map<std::string, std::string> named_;
};

std::string RequestBody(const AskOptions& options) {
  Json body = Json::object();
  if (!options.model.empty()) body["model"] = options.model;
  // Streaming is the opposite of JSON mode, and the content receiver in RunAsk relies on this:
  // with options.json set it gathers the body and never feeds EventPrinter.
  body["stream"] = !options.json;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", options.question}}});
  return WriteJSON(body);
}

int NoServer(const AskOptions& options, httplib::Error error) {
  std::fputs(fmt::format("quirevo: no Quirevo server answers at {} ({} failed).\n"
                         "Start one in another terminal with: quirevo\n"
                         "or name a running one with: quirevo ask --server URL ...\n",
                         options.server, httplib::to_string(error))
                 .c_str(),
             stderr);
  return kExitFailed;
}

int Refused(int status, const std::string& body) {
  std::string hint;
  if (status == 401) hint = "\nSet QUIREVO_API_TOKEN to the server's token.";
  std::fputs(
      fmt::format("quirevo: the server answered {}: {}{}\n", status, ErrorMessage(body), hint)
          .c_str(),
      stderr);
  return kExitFailed;
}

}  // namespace

// Copies the question and inserts the folder after the @ and its optional quote. With cwd
// /home/me, @"./my notes" becomes @"/home/me/./my notes"; the dots stay in the path, and
// references that don't begin with ./ or ../ pass unchanged.
std::string AnchorRelativeReferences(const std::string& question, const std::string& cwd) {
  std::string out;
  out.reserve(question.size());
  for (size_t i = 0; i < question.size(); ++i) {
    out += question[i];
    // An @ counts only at the start of a word or after an opening parenthesis, so an address such
    // as a@b is left alone.
    const bool starts_word = i == 0 || question[i - 1] == ' ' || question[i - 1] == '\t' ||
                             question[i - 1] == '\n' || question[i - 1] == '(';
    if (question[i] != '@' || !starts_word) continue;
    size_t at = i + 1;
    if (at < question.size() && (question[at] == '"' || question[at] == '\'')) {
      out += question[at];
      ++at;
    }
    std::string_view rest = std::string_view(question).substr(at);
    if (rest.starts_with("./") || rest.starts_with("../")) out += cwd + "/";
    // Steps back by one because the loop adds one: copying goes on right after the @, or after the
    // quote if there was one, and no character is lost or doubled.
    i = at - 1;
  }
  return out;
}

int RunAsk(const AskOptions& options) {
  httplib::Client client(options.server);
  client.set_connection_timeout(5);
  client.set_read_timeout(3600);  // indexing a large folder comes before the first word
  const std::string conversation =
      options.conversation.empty() ? NewConversationID() : options.conversation;
  httplib::Headers headers{{"X-Conversation-Id", conversation}};
  if (!options.token.empty()) headers.emplace("Authorization", "Bearer " + options.token);

  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = headers;
  req.body = RequestBody(options);
  req.set_header("Content-Type", "application/json");
  int status = 0;
  std::string error_body;
  std::string whole;
  Json sources = Json::array();
  Json notices = Json::array();
  EventPrinter printer;
  // Runs once the head is in and before the body, so status is already set when the content
  // receiver chooses where the bytes go.
  req.response_handler = [&](const httplib::Response& res) {
    status = res.status;
    sources = DecodeHeaderList(res.get_header_value("X-Quirevo-Sources"));
    notices = DecodeHeaderList(res.get_header_value("X-Quirevo-Notices"));
    PrintNotices(notices);
    return true;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (status != 200 || options.json) {
      (status == 200 ? whole : error_body).append(data, size);
      return true;
    }
    return printer.Feed(data, size);
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(req, res, error)) return NoServer(options, error);
  if (status != 200) return Refused(status, error_body);
  if (options.json) {
    std::fputs((whole + "\n").c_str(), stdout);
  } else {
    // A list named in the stream replaces the one from the head, which was sent before the sources
    // were known.
    if (const std::string& named = printer.named("X-Quirevo-Sources"); !named.empty()) {
      sources = DecodeHeaderList(named);
    }
    if (printer.wrote()) std::fputs("\n", stdout);
    // A broken answer ends here with the failure code, before the sources and the conversation
    // line are printed.
    if (printer.ended_with_error()) {
      std::fputs(fmt::format("quirevo: the answer broke off: {}\n", printer.error()).c_str(),
                 stderr);
      return kExitFailed;
    }
    PrintSources(sources);
  }
  std::fputs(fmt::format("conversation: {} (continue it with --conversation {})\n", conversation,
                         conversation)
                 .c_str(),
             stderr);
  return kExitOk;
}

}  // namespace quirevo
