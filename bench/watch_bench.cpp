// A follow-up question about a watched folder of 2,000 files in which 20 files just changed, next
// to the same question about an unchanged folder of the same files. The real server against a
// fake upstream that answers every call after a delay (200 ms by default, a fast hosted model).
// Each round changes 20 other files of the watched folder, waits until the server has indexed
// them in the background (polling /api/files, which is how the page sees it) and then asks; the
// same question in the unchanged folder's conversation is the baseline. For comparison, the
// same rounds with WATCH=0, where the question itself finds and indexes the 20 changed files.
// Figures: the median and best of the rounds.
// Usage: watch_bench [files per folder, default 2000] [changed per round, default 20]
//                    [upstream delay ms, default 200] [rounds, default 5]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "util/json.h"

namespace qt = quirevo::testing;
using quirevo::Json;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Note(int i, int version) {
  return "# Note " + std::to_string(i) + "\nnote " + std::to_string(i) + " version " +
         std::to_string(version) + " tells of otters, rivers and the project plan number " +
         std::to_string(i % 97) + ".\n";
}

struct Figures {
  std::vector<double> seconds;
  double Median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double Best() const {
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
  }
};

// Seconds a question takes from sending to the whole answer.
double Ask(const qt::ServerProcess& server, const std::string& conversation,
           const std::string& text) {
  double started = Now();
  qt::ChatAnswer got = qt::PostChat(server.port(), conversation, {{"user", text}}, false, 600);
  if (got.status != 200) {
    std::fprintf(stderr, "question failed (%d): %s\n", got.status, got.body.c_str());
    std::exit(1);
  }
  return Now() - started;
}

// True once every file is indexed as it is on disk, by the library the page reads.
bool AllIndexed(const qt::ServerProcess& server, const std::vector<std::string>& files,
                const std::vector<size_t>& sizes) {
  httplib::Client cli("127.0.0.1", server.port());
  auto res = cli.Get("/api/files");
  if (!res || res->status != 200) return false;
  Json library = Json::parse(res->body);
  size_t done = 0;
  for (const Json& f : library["files"]) {
    auto at = std::find(files.begin(), files.end(), f["path"].get<std::string>());
    if (at == files.end()) continue;
    if (f["state"] == "indexed" && f["size"].get<size_t>() == sizes[at - files.begin()]) ++done;
  }
  return done == files.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int changed = argc > 2 ? std::atoi(argv[2]) : 20;
  const int delay_ms = argc > 3 ? std::atoi(argv[3]) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  qt::TempDir dir;
  qt::FakeUpstream upstream;
  upstream.SetDefault(qt::PipelineReplies());
  const std::string watched = dir.path() + "/watched";
  const std::string still = dir.path() + "/unchanged";
  for (int i = 0; i < files; ++i) {
    dir.Write("watched/n" + std::to_string(i) + ".md", Note(i, 0));
    dir.Write("unchanged/n" + std::to_string(i) + ".md", Note(i, 0));
  }
  const std::string question = "what do the notes say about otters and plan 42?";

  auto server = qt::ServerAgainst(dir, upstream.base_url());
  if (!server->Start()) return 1;
  double started = Now();
  Ask(*server, "watched", "@" + watched + "/ " + question);
  Ask(*server, "unchanged", "@" + still + "/ " + question);
  std::printf("indexed 2 folders of %d files in %.1f s (upstream at once)\n", files,
              Now() - started);

  qt::ScriptedReply slow = qt::PipelineReplies();
  slow.delay_ms = delay_ms;
  upstream.SetDefault(slow);
  Figures unchanged, after_background, background, watch_off;
  int version = 1;
  auto change = [&](int round, std::vector<std::string>& paths, std::vector<size_t>& sizes) {
    paths.clear();
    sizes.clear();
    for (int k = 0; k < changed; ++k) {
      int i = (round * changed + k) % files;
      std::string text = Note(i, version) + "changed in round " + std::to_string(round) + "\n";
      paths.push_back(dir.Write("watched/n" + std::to_string(i) + ".md", text));
      sizes.push_back(text.size());
    }
    ++version;
  };
  std::vector<std::string> paths;
  std::vector<size_t> sizes;
  for (int r = 0; r < rounds; ++r) {
    unchanged.seconds.push_back(Ask(*server, "unchanged", question));
    change(r, paths, sizes);
    double t0 = Now();
    while (!AllIndexed(*server, paths, sizes)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Now() - t0 > 600) {
        std::fprintf(stderr, "the background did not index the changed files\n");
        return 1;
      }
    }
    background.seconds.push_back(Now() - t0);
    after_background.seconds.push_back(Ask(*server, "watched", question));
  }
  server->Stop();

  server = qt::ServerAgainst(dir, upstream.base_url(), {{"WATCH", "0"}});
  if (!server->Start()) return 1;
  for (int r = 0; r < rounds; ++r) {
    change(rounds + r, paths, sizes);
    watch_off.seconds.push_back(Ask(*server, "watched", question));
  }
  server->Stop();

  std::printf(
      "folders of %d files, %d changed per round, upstream answers after %d ms, %d rounds\n", files,
      changed, delay_ms, rounds);
  std::printf("%-58s %8s %8s\n", "", "median", "best");
  auto row = [](const char* what, const Figures& f) {
    std::printf("%-58s %7.2fs %7.2fs\n", what, f.Median(), f.Best());
  };
  row("follow-up, unchanged folder", unchanged);
  row("follow-up, watched folder after the background's work", after_background);
  row("background: change to all changed files indexed", background);
  row("follow-up right after the change, WATCH=0 (question indexes)", watch_off);
  return 0;
}
