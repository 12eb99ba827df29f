// `quirevo ask`: one question to a running server, its answer streamed to the terminal and its
// sources listed after it. Blocking; used once per process.
#pragma once

#include <string>
#include <vector>

namespace quirevo {

struct AskOptions {
  std::string question;
  std::string server;        // base URL, e.g. http://127.0.0.1:8880
  std::string conversation;  // X-Conversation-Id; a new one when empty
  std::string model;         // empty: the server's own
  std::string token;         // QUIREVO_API_TOKEN, sent as a bearer token when set
  bool json = false;         // print the whole OpenAI-form answer instead of streaming
};

// Gives relative references of the question ("@./notes/", "@../x.md", also quoted) the folder
// they were typed in, since the server resolves them against its own.
std::string AnchorRelativeReferences(const std::string& question, const std::string& cwd);

// Asks and prints: the answer on standard output, notices and the conversation on standard
// error. Returns the process's exit code.
int RunAsk(const AskOptions& options);

}  // namespace quirevo
