// One request naming a folder of 45 new small files, with a fake upstream that answers every
// call after 500 ms: the request's total time.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "service/chat_service.h"

using namespace quirevo;

// Sets up the delayed upstream, the notes and the service before the clock starts, so the time
// covers the ProcessRequest call alone.
int main() {
  testing::FakeUpstream upstream;
  testing::ScriptedReply reply = testing::PipelineReplies();
  // At 500 ms a call, 45 calls made one after another would need at least 22.5 s; a shorter total
  // means calls overlapped.
  reply.delay_ms = 500;
  upstream.SetDefault(reply);
  testing::TempDir dir;
  // The number in each text keeps the 45 contents distinct.
  for (int i = 0; i < 45; ++i) {
    dir.Write("folder/note" + std::to_string(i) + ".md",
              "note " + std::to_string(i) + " about the project\n");
  }
  ChatSettings settings;
  settings.DataDir = dir.path() + "/data";
  settings.MarkitdownCmd = "markitdown";
  ChatService service(std::make_shared<Client>(upstream.base_url(), "k", "m"), settings);
  (void)std::freopen("/dev/null", "w", stderr);
  auto start = std::chrono::steady_clock::now();
  auto prepared = service.ProcessRequest(
      {{"user", "@" + dir.path() + "/folder/ what are these notes?"}}, "bench");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "45 new files, upstream answering after 500 ms: %.2f s (%zu upstream calls, %d at most in "
      "flight)\n",
      seconds, upstream.RequestCount(), upstream.MaxInFlight());
  // A failed request also prints "no": prepared is tested before its messages are read, and the
  // exit code then becomes 1.
  std::printf("context built: %s\n", prepared && prepared->messages.size() > 2 ? "yes" : "no");
  return prepared ? 0 : 1;
}
