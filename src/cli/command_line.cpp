#include "cli/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ask.h"
#include "config.h"

#ifndef QUIREVO_VERSION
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
    "  quirevo --help          show this help\n"
    "  quirevo --version       show the version\n"
    "\n"
    "Run \"quirevo COMMAND --help\" for a command's options.\n";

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

int Usage(const std::string& problem, const char* help) {
  std::fputs(("quirevo: " + problem + "\n\n").c_str(), stderr);
  std::fputs(help, stderr);
  return kExitUsage;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int Ask(const std::vector<std::string>& args) {
  AskOptions options;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (IsHelp(arg)) {
      std::fputs(kAskHelp, stdout);
      return kExitOk;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--server" || arg == "--conversation" || arg == "--model") {
      std::string& target = arg == "--server"         ? options.server
                            : arg == "--conversation" ? options.conversation
                                                      : options.model;
      if (!value(target)) return Usage(arg + " needs a value", kAskHelp);
    } else if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg.starts_with("--")) {
      return Usage("unknown option " + arg, kAskHelp);
    } else {
      words.push_back(arg);
    }
  }
  for (const std::string& w : words) options.question += (options.question.empty() ? "" : " ") + w;
  if (options.question.empty()) return Usage("ask needs a question", kAskHelp);
  std::error_code error;
  std::string cwd = std::filesystem::current_path(error).string();
  if (!error) options.question = AnchorRelativeReferences(options.question, cwd);
  if (options.server.empty()) options.server = "http://127.0.0.1:" + LoadConfig().Port;
  while (options.server.ends_with('/')) options.server.pop_back();
  if (const char* token = std::getenv("QUIREVO_API_TOKEN"); token != nullptr) {  // NOLINT
    options.token = token;
  }
  return RunAsk(options);
}

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv) {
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
  return Usage("unknown command " + command, kHelp);
}

}  // namespace quirevo
