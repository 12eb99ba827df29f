// Stand-alone fake upstream for browser tests and manual runs:
//   fake-upstream [--pipeline] [--script replies.json]
// --pipeline answers the request pipeline's own prompts the way a cooperative model would.
// Prints "listening on http://127.0.0.1:PORT" once ready and serves until killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "fake_upstream.h"
#include "index_replies.h"

int main(int argc, char** argv) {
  using namespace quirevo::testing;
  FakeUpstream upstream;
  upstream.EnableControlRoutes();
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--pipeline") upstream.SetDefault(PipelineReplies());
    if (flag == "--script" && i + 1 < argc) {
      ++i;
      std::ifstream in(argv[i]);
      std::stringstream ss;
      ss << in.rdbuf();
      for (const auto& r : quirevo::Json::parse(ss.str()))
        upstream.AddReply(ScriptedReplyFromJson(r));
    }
  }
  std::printf("listening on %s\n", upstream.base_url().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
