// How wide indexing runs: the real server indexes a folder of 200 files of 25 KB for one
// question, against a fake upstream that answers every call after 1 s, at the default width
// (MAX_UPSTREAM_CALLS=20, WORKER_THREADS=20) and at 200 of each. Each width's wall time is
// printed next to its bound, max(rounds on the critical path, calls / limit) seconds, for the
// indexing alone (until its last call has returned) and for the whole question (indexing,
// then chunk selection, then the answer).
// The rounds are measured, not assumed: the same question about one file of the same size,
// where nothing but the chain of dependent calls takes time, counted as the waves in which its
// calls arrive. QUIREVO_TRACE=1 prints how many calls arrived in each quarter second;
// QUIREVO_SERVER_BIN=path measures another server binary.
// Usage: width_bench [files, default 200] [widths, default "20,200"]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"

namespace qt = quirevo::testing;

namespace {

constexpr size_t kFileBytes = 25 << 10;
constexpr double kAnswerSeconds = 1.0;

std::string Text(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"contract", "payment", "delivery", "invoice", "schedule",
                                 "warranty", "notice",  "the",      "and",     "of"};
  std::string out;
  size_t words = 0;
  while (out.size() < bytes) {
    out += kWords[rng() % 10];
    out += ++words % 12 == 0 ? '\n' : ' ';
  }
  return out;
}

// True for the calls that index a file: segmentation, piece summaries and the file's summary.
bool IsIndexingCall(const qt::ReceivedRequest& r) {
  return qt::IsSegmentRequest(r) || qt::IsChunkSummaryRequest(r) ||
         r.Message("user").rfind("你是一个文档摘要助手", 0) == 0;
}

// The calls of one part of a run: when they arrived (seconds after the question was sent).
struct Calls {
  std::vector<double> arrivals;
  size_t count() const { return arrivals.size(); }
  // Waves of calls: a call arriving over half an answer after the one before starts a new one.
  long Waves() const {
    long waves = 0;
    double last = -1e9;
    for (double t : arrivals) {
      if (t - last > kAnswerSeconds / 2) ++waves;
      last = t;
    }
    return waves;
  }
  double LastReturn() const { return arrivals.empty() ? 0 : arrivals.back() + kAnswerSeconds; }
};

struct Run {
  double seconds = 0;
  int peak = 0;
  bool ok = false;
  Calls all;
  Calls indexing;
};

void PrintArrivals(const Calls& calls) {
  std::vector<int> quarters;
  for (double t : calls.arrivals) {
    auto q = static_cast<size_t>(std::max(0.0, t) * 4);
    if (quarters.size() <= q) quarters.resize(q + 1);
    ++quarters[q];
  }
  for (size_t q = 0; q < quarters.size(); ++q) {
    if (quarters[q] > 0) std::printf("  %5.2f s: %d calls arrived\n", q / 4.0, quarters[q]);
  }
}

// Starts a server of the given width on a fresh data directory and asks one question about a
// folder of `files` new files.
Run AskAboutFolder(int files, int width) {
  qt::FakeUpstream upstream;
  qt::ScriptedReply reply = qt::PipelineReplies();
  reply.delay_ms = static_cast<int>(kAnswerSeconds * 1000);
  upstream.SetDefault(reply);
  qt::TempDir dir;
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    dir.Write("folder/file" + std::to_string(i) + ".txt", Text(rng, kFileBytes));
  }
  auto server = qt::ServerAgainst(
      dir, upstream.base_url(),
      {{"MAX_UPSTREAM_CALLS", std::to_string(width)}, {"WORKER_THREADS", std::to_string(width)}});
  // Another build measured by the same bench, for figures before and after a change.
  if (const char* other = std::getenv("QUIREVO_SERVER_BIN")) server->set_binary(other);
  Run run;
  if (!server->Start()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server->Stderr().c_str());
    return run;
  }
  auto start = std::chrono::steady_clock::now();
  qt::ChatAnswer answer = qt::PostChat(
      server->port(), "", {{"user", "@" + dir.path() + "/folder/ what do these say?"}}, false, 600);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak = upstream.MaxInFlight();
  run.ok = answer.status == 200;
  for (const qt::ReceivedRequest& r : upstream.Requests()) {
    double t = std::chrono::duration<double>(r.received - start).count();
    run.all.arrivals.push_back(t);
    if (IsIndexingCall(r)) run.indexing.arrivals.push_back(t);
  }
  std::sort(run.all.arrivals.begin(), run.all.arrivals.end());
  std::sort(run.indexing.arrivals.begin(), run.indexing.arrivals.end());
  if (std::getenv("QUIREVO_TRACE") != nullptr) PrintArrivals(run.all);
  return run;
}

double Bound(long rounds, size_t calls, int width) {
  return std::max(static_cast<double>(rounds), static_cast<double>(calls) / width) * kAnswerSeconds;
}

std::vector<int> Widths(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> widths = Widths(argc > 2 ? argv[2] : "20,200");
  Run one = AskAboutFolder(1, 200);
  long rounds = one.all.Waves();
  long index_rounds = one.indexing.Waves();
  std::printf(
      "one file of %zu KB: %.2f s, %zu calls in %ld rounds (indexing: %zu calls in %ld rounds)\n",
      kFileBytes >> 10, one.seconds, one.all.count(), rounds, one.indexing.count(), index_rounds);
  bool ok = one.ok;
  for (int width : widths) {
    Run run = AskAboutFolder(files, width);
    double index_time = run.indexing.LastReturn();
    double index_bound = Bound(index_rounds, run.indexing.count(), width);
    double bound = Bound(rounds, run.all.count(), width);
    std::printf(
        "%d files of %zu KB at MAX_UPSTREAM_CALLS=%d WORKER_THREADS=%d (at most %d calls in "
        "flight)%s\n"
        "  indexing: %.2f s for %zu calls, bound %.2f s (%.2fx)\n"
        "  question: %.2f s for %zu calls, bound %.2f s (%.2fx); indexing's bound + the %ld "
        "rounds after it: %.2f s (%.2fx)\n",
        files, kFileBytes >> 10, width, width, run.peak, run.ok ? "" : " (request failed)",
        index_time, run.indexing.count(), index_bound, index_time / index_bound, run.seconds,
        run.all.count(), bound, run.seconds / bound, rounds - index_rounds,
        index_bound + (rounds - index_rounds) * kAnswerSeconds,
        run.seconds / (index_bound + (rounds - index_rounds) * kAnswerSeconds));
    ok = ok && run.ok;
  }
  return ok ? 0 : 1;
}
