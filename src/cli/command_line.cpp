/*
 * Turns the program's arguments into one command and an exit code. RunCommandLine picks the
 * command by the first argument and hands the rest to Ask, Index or Mcp, which parse their own
 * options, fill in an options struct and run it. Help that was asked for goes to standard output
 * with exit code 0; misuse goes through Usage to standard error with exit code 2. Paths, server
 * address and token are settled here, so that RunAsk and RunIndex get complete options.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ask.h"
#include "cli/index.h"
#include "cli/mcp_stdio.h"
#include "config.h"

#ifndef QUIREVO_VERSION
// Must be a string literal, since --version joins it to its neighbours at compile time.
#define QUIREVO_VERSION "unknown"
#endif

namespace quirevo {
namespace {

constexpr const char* kHelp =
    "Quirevo: chat with your files, on your own computer.\n"
    "\n"
    "Usage:\n"
    "  quirevo                 start the server (settings from the environment; see README.md)\n"
    "  quirevo ask QUESTION    ask a running server; name files and folders with @path\n"
    "  quirevo index PATH...   index files and folders now, through a running server\n"
    "  quirevo mcp             serve agents the Model Context Protocol on standard input/output\n"
    "  quirevo --help          show this help\n"
    "  quirevo --version       show the version\n"
    "\n"
    "Run \"quirevo COMMAND --help\" for a command's options.\n";

// The exit codes in this text and the other help texts are written by hand and must be kept in
// step with the kExit constants.
constexpr const char* kAskHelp =
    "Usage: quirevo ask [options] QUESTION...\n"
    "\n"
    "Asks a running Quirevo server, streams the answer, then lists its sources.\n"
    "Name files and folders in the question with @path (@\"path with spaces\");\n"
    "relative paths are taken from the current folder.\n"
    "\n"
    "Options:\n"
    "  --json               print the whole answer in the OpenAI form instead\n"
    "  --server URL         the server to ask (default http://127.0.0.1:PORT, PORT from\n"
    "                       the environment, else 8880)\n"
    "  --conversation ID    continue that conversation: its files need no new @path\n"
    "  --model NAME         the model to answer with (default: the server's)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit codes: 0 answered, 1 failed (no server, an error), 2 wrong usage.\n";

constexpr const char* kIndexHelp =
    "Usage: quirevo index [options] PATH...\n"
    "\n"
    "Indexes files and folders now through a running Quirevo server, so later questions\n"
    "about them start at once. Only new and changed files are indexed. Relative paths are\n"
    "taken from the current folder. Shows a progress bar on a terminal, a line per file\n"
    "otherwise, then what failed and why.\n"
    "\n"
    "Options:\n"
    "  --server URL         the server to use (default http://127.0.0.1:PORT, PORT from\n"
    "                       the environment, else 8880)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit codes: 0 all indexed, 1 something failed (or no server), 2 wrong usage.\n";

constexpr const char* kMcpHelp =
    "Usage: quirevo mcp\n"
    "\n"
    "Serves the Model Context Protocol on standard input and output (one JSON-RPC message a\n"
    "line), for desktop agents that start their tools as a process. Tools: search_files,\n"
    "read_passage, list_library, index_paths. Settings come from the environment, as for the\n"
    "server; it may share DATA_DIR with a running server. Logs go to standard error.\n"
    "\n"
    "Exit codes: 0 input ended, 1 the settings refuse to run, 2 wrong usage.\n";

// Returns the exit code so that a caller can report a problem and leave in one statement.
int Usage(const std::string& problem, const char* help) {
  std::fputs(("quirevo: " + problem + "\n\n").c_str(), stderr);
  std::fputs(help, stderr);
  return kExitUsage;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The server a command talks to: --server, else this computer on the configured port.
std::string ServerURL(std::string server) {
  if (server.empty()) server = "http://127.0.0.1:" + LoadConfig().Port;
  while (server.ends_with('/')) server.pop_back();
  return server;
}

std::string TokenFromEnvironment() {
  const char* token = std::getenv("QUIREVO_API_TOKEN");  // NOLINT(concurrency-mt-unsafe)
  // An unset variable becomes an empty string, which makes ask and index send no Authorization
  // header.
  return token != nullptr ? token : "";
}

// Reads the option of ask at args[i], and its value (moving i past it). An exit code when the
// command ends there: its help, or wrong usage.
std::optional<int> ReadAskOption(const std::vector<std::string>& args, size_t& i,
                                 AskOptions& options) {
  const std::string& arg = args[i];
  if (IsHelp(arg)) {
    std::fputs(kAskHelp, stdout);
    return kExitOk;
  }
  if (arg == "--json") {
    options.json = true;
    return std::nullopt;
  }
  if (arg != "--server" && arg != "--conversation" && arg != "--model") {
    return Usage("unknown option " + arg, kAskHelp);
  }
  // Binds to the field before i moves, so the value below lands in the option that was named. The
  // check above has left only these three names, which makes the last branch --model.
  std::string& target = arg == "--server"         ? options.server
                        : arg == "--conversation" ? options.conversation
                                                  : options.model;
  if (i + 1 >= args.size()) return Usage(arg + " needs a value", kAskHelp);
  // The value is taken as it stands, even if it looks like an option. The caller's loop then steps
  // past it, because i is passed by reference.
  target = args[++i];
  return std::nullopt;
}

int Ask(const std::vector<std::string>& args) {
  AskOptions options;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after -- belongs to the question, so words that begin with two dashes can be
      // asked about.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Apart from -h, only arguments with two dashes are options; a word such as -5 stays part of
    // the question.
    if (IsHelp(arg) || arg.starts_with("--")) {
      if (auto code = ReadAskOption(args, i, options)) return *code;
    } else {
      words.push_back(arg);
    }
  }
  // Joins the words with single spaces, so a question works with or without shell quotes: the
  // arguments what is new become "what is new".
  for (const std::string& w : words) options.question += (options.question.empty() ? "" : " ") + w;
  if (options.question.empty()) return Usage("ask needs a question", kAskHelp);
  std::error_code error;
  std::string cwd = std::filesystem::current_path(error).string();
  // If the current folder can't be read, the question is sent as typed.
  if (!error) options.question = AnchorRelativeReferences(options.question, cwd);
  options.server = ServerURL(options.server);
  options.token = TokenFromEnvironment();
  return RunAsk(options);
}

int Index(const std::vector<std::string>& args) {
  IndexOptions options;
  // Set by -- and never cleared: from then on each argument is a path, even --help or --server.
  bool only_paths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_paths && IsHelp(arg)) {
      std::fputs(kIndexHelp, stdout);
      return kExitOk;
    } else if (!only_paths && arg == "--server") {
      if (i + 1 >= args.size()) return Usage("--server needs a value", kIndexHelp);
      options.server = args[++i];
    } else if (!only_paths && arg == "--") {
      only_paths = true;
    } else if (!only_paths && arg.starts_with("-") && arg != "-") {
      return Usage("unknown option " + arg, kIndexHelp);
    } else {
      options.paths.push_back(arg);
    }
  }
  if (options.paths.empty()) return Usage("index needs a file or folder", kIndexHelp);
  // The server resolves paths against its own folder; these are the caller's.
  for (std::string& path : options.paths) {
    std::error_code error;
    // Works on the text of the path and does not need the file to exist: ../x typed in
    // /home/me/docs becomes /home/me/x. On an error the path stays as typed.
    auto absolute = std::filesystem::absolute(path, error);
    if (!error) path = absolute.lexically_normal().string();
  }
  options.server = ServerURL(options.server);
  options.token = TokenFromEnvironment();
  return RunIndex(options);
}

int Mcp(const std::vector<std::string>& args) {
  // The first argument decides and both branches return, so the server on standard input and
  // output starts only when there are no arguments.
  for (const std::string& arg : args) {
    if (IsHelp(arg)) {
      std::fputs(kMcpHelp, stdout);
      return kExitOk;
    }
    return Usage("mcp takes no arguments, got " + arg, kMcpHelp);
  }
  return RunMcpStdio();
}

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv) {
  // Nothing is returned only here, which tells main to start the server; each path below gives an
  // exit code.
  if (argc <= 1) return std::nullopt;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (IsHelp(command)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::fputs("quirevo " QUIREVO_VERSION "\n", stdout);
    return kExitOk;
  }
  if (command == "ask") return Ask(rest);
  if (command == "index") return Index(rest);
  if (command == "mcp") return Mcp(rest);
  return Usage("unknown command " + command, kHelp);
}

}  // namespace quirevo
