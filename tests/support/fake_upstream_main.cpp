// Stand-alone fake upstream for browser tests and manual runs:
//   fake-upstream [--script replies.json]
// Prints "listening on http://127.0.0.1:PORT" once ready and serves until killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "fake_upstream.h"

int main(int argc, char** argv) {
  using namespace quirevo::testing;
  FakeUpstream upstream;
  upstream.EnableControlRoutes();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") {
      std::ifstream in(argv[i + 1]);
      std::stringstream ss;
      ss << in.rdbuf();
      for (const auto& r : quirevo::Json::parse(ss.str())) upstream.AddReply(ScriptedReplyFromJson(r));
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
