#include "cli/mcp_stdio.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "cli/command_line.h"
#include "config.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "pipeline_setup.h"
#include "util/json.h"
#include "util/log.h"
#include "util/redact.h"

namespace quirevo {
namespace {

// Writes whole messages, one a line, from any thread.
class LineWriter {
 public:
  void Write(const Json& message) {
    std::string line = WriteJSON(message) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Tool calls run on threads of their own, so that a cancellation read meanwhile reaches them.
class RunningCalls {
 public:
  void Start(mcp::Session& session, LineWriter& out, Json message, const std::stop_token& stop) {
    std::erase_if(calls_, [](const Call& c) { return c.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    calls_.push_back(Call{std::jthread([&session, &out, message = std::move(message), stop, done] {
                            auto response = session.Handle(
                                message, [&out](const Json& m) { out.Write(m); }, stop);
                            if (response) out.Write(*response);
                            done->store(true);
                          }),
                          done});
  }

 private:
  struct Call {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Call> calls_;
};

}  // namespace

int RunMcpStdio() {
  Config config = LoadConfig();
  SetDebugLogging(config.DebugLog);
  if (config.DeepSeekAPIKey.empty() && !IsLoopbackURL(config.DeepSeekBaseURL)) {
    LogLine("DEEPSEEK_API_KEY is required");
    return kExitFailed;
  }
  RegisterSecret(config.DeepSeekAPIKey);
  mcp::Session session(BuildChatService(config, nullptr));
  Logf("quirevo mcp: serving on standard input and output, data directory {}", config.DataDir);
  LineWriter out;
  // Calls still running when standard input ends are answered before the process exits: a
  // script that pipes its requests in gets every answer.
  const std::stop_source never;
  {
    RunningCalls calls;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = ParseJSON(line);
      if (!parsed) {
        out.Write(mcp::ErrorResponse(nullptr, mcp::kParseError, "parse error"));
        continue;
      }
      if (mcp::KindOf(*parsed) == mcp::MessageKind::kRequest &&
          (*parsed)["method"] == "tools/call") {
        calls.Start(session, out, std::move(*parsed), never.get_token());
        continue;
      }
      if (auto response = session.Handle(*parsed, {}, never.get_token())) out.Write(*response);
    }
  }  // every call has ended here
  Logf("quirevo mcp: standard input closed");
  return kExitOk;
}

}  // namespace quirevo
