// Indexing costs with a fake upstream:
//  1. CPU cost of segmentation, assembly and fingerprints: plain-text files indexed against a
//     fake upstream in another process that answers at once, in megabytes per CPU second of
//     this process, next to md5sum of the same files in the same run. The upstream exchanges
//     are then replayed on their own (as many calls, prompts of the same average sizes, 20 at
//     a time) to show how much of that CPU is the HTTP exchange itself (libcurl and the
//     kernel's loopback TCP) and how much is the indexing work around it.
//  2. A 200 KB plain-text file indexed against a fake upstream that answers after 200 ms.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "service/chunker_internal.h"
#include "util/parallel.h"
#include "util/process.h"

using namespace quirevo;

namespace {

struct ProcessUsage {
  double user = 0, system = 0;
  long faults = 0, switches = 0;
  double cpu() const { return user + system; }
};

ProcessUsage SelfUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6,
          u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6, u.ru_minflt + u.ru_majflt,
          u.ru_nvcsw + u.ru_nivcsw};
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Text(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"contract", "payment",  "delivery", "清单",   "条款", "invoice",
                                 "schedule", "warranty", "交付",     "notice", "the",  "and"};
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    out += kWords[rng() % 12];
    if (++line % 12 == 0)
      out += "\n";
    else
      out += ' ';
  }
  return out;
}

struct Calls {
  size_t count = 0;
  size_t bytes = 0;
  size_t average() const { return count == 0 ? 0 : bytes / count; }
};

// Counts the model calls indexing made for one file and the sizes of their prompt texts: one
// numbered segment per call, and a summary call (at most 3000 bytes of text) per piece of a
// chunk that was cut.
void CountCalls(const std::string& text, const IndexResult& result, Calls& segments,
                Calls& summaries) {
  TextLines lines = SplitLines(text, 0, static_cast<int64_t>(text.size()));
  for (const segment& s : splitSegments(lines.lines, 30720)) {
    ++segments.count;
    for (int64_t i = s.startLine; i < s.endLine; ++i) {
      segments.bytes +=
          lines.lines[static_cast<size_t>(i)].size() + std::to_string(i + 1).size() + 2;
    }
  }
  for (const Chunk& c : result.chunks) {
    if (c.EndByte - c.StartByte <= 8000) continue;
    for (const ChunkMeta& m : result.metas) {
      if (m.StartByte < c.StartByte || m.StartByte >= c.EndByte) continue;
      ++summaries.count;
      summaries.bytes += static_cast<size_t>(std::min<int64_t>(m.EndByte - m.StartByte, 3000));
    }
  }
}

// CPU seconds of as many upstream calls as counted, with prompts of their average size,
// 20 at a time.
double ReplayCalls(const Client& client, const Calls& calls) {
  std::string prompt(calls.average(), 'x');
  ProcessUsage before = SelfUsage();
  (void)RunLimited(calls.count, 20, [&](size_t) { (void)client.ChatSimple("", prompt); });
  return SelfUsage().cpu() - before.cpu();
}

}  // namespace

int main(int argc, char** argv) {
  std::string fake = argc > 1 ? argv[1] : "build/bin/fake-upstream";
  testing::TempDir dir;
  std::mt19937 rng(3);
  constexpr int kFiles = 20;
  constexpr size_t kBytes = 2 << 20;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(dir.Write("f" + std::to_string(i) + ".txt", Text(rng, kBytes)));
  double mb = kFiles * static_cast<double>(kBytes) / 1e6;

  // The fake upstream runs in its own process so its work is not counted here.
  std::string out_file = dir.path() + "/fake.out";
  std::string command = fake + " > " + out_file + " 2>/dev/null & echo $!";
  FILE* pipe = popen(command.c_str(), "r");
  int pid = 0;
  if (pipe == nullptr || std::fscanf(pipe, "%d", &pid) != 1) return 1;
  pclose(pipe);
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    std::string text = testing::ReadFileText(out_file);
    if (auto at = text.find("http://"); at != std::string::npos)
      url = text.substr(at, text.find('\n', at) - at);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client client(url, "k", "m");
  Store store(dir.path() + "/data");
  (void)std::freopen("/dev/null", "w", stderr);

  // Each figure is the best of three rounds: the machine's other work only ever adds to them.
  constexpr int kRounds = 3;
  ProcessUsage used{1e9, 1e9, 0, 0};
  double wall = 0;
  double exchange_cpu = 1e9;
  size_t records = 0;
  Calls segment_calls, summary_calls;
  for (int round = 0; round < kRounds; ++round) {
    ProcessUsage u0 = SelfUsage();
    double wall0 = Now();
    std::vector<IndexResult> results;
    records = 0;
    for (const auto& f : files) {
      auto r = ProcessFile(client, store, f, "markitdown", 15360, Outline{});
      if (r) records += r->metas.size();
      results.push_back(r ? std::move(*r) : IndexResult{});
    }
    ProcessUsage u1 = SelfUsage();
    if (u1.cpu() - u0.cpu() < used.cpu()) {
      used = {u1.user - u0.user, u1.system - u0.system, u1.faults - u0.faults,
              u1.switches - u0.switches};
      wall = Now() - wall0;
    }
    if (round == 0) {
      for (size_t i = 0; i < files.size(); ++i) {
        CountCalls(testing::ReadFileText(files[i]), results[i], segment_calls, summary_calls);
      }
    }
    exchange_cpu = std::min(
        exchange_cpu, ReplayCalls(client, segment_calls) + ReplayCalls(client, summary_calls));
    // The fake upstream keeps every request it answered; a lean one disturbs the next round less.
    (void)httplib::Client(url).Post("/_reset", "", "application/json");
  }
  const double cpu = used.cpu();
  kill(pid, SIGTERM);

  std::vector<std::string> md5 = {"md5sum"};
  md5.insert(md5.end(), files.begin(), files.end());
  double m0 = Now();
  (void)RunProcess(md5);
  double md5_wall = Now() - m0;

  std::printf("indexing %d files, %.1f MB of plain text, %zu records (best of %d rounds):\n",
              kFiles, mb, records, kRounds);
  std::printf("  CPU of this process: %.2f s -> %.0f MB per CPU second (wall %.2f s)\n", cpu,
              mb / cpu, wall);
  std::printf("  user %.2f s, system %.2f s, %ld page faults, %ld context switches\n", used.user,
              used.system, used.faults, used.switches);
  std::printf(
      "  the upstream exchanges alone (%zu segment calls of %zu bytes, %zu summary calls of %zu "
      "bytes on average): %.2f s CPU\n",
      segment_calls.count, segment_calls.average(), summary_calls.count, summary_calls.average(),
      exchange_cpu);
  if (cpu > exchange_cpu) {
    std::printf("  indexing work without the exchanges: %.2f s -> %.0f MB per CPU second\n",
                cpu - exchange_cpu, mb / (cpu - exchange_cpu));
  } else {
    std::printf("  indexing work without the exchanges: below the noise of this run\n");
  }
  std::printf("  md5sum of the same files: %.3f s -> %.0f MB/s\n", md5_wall, mb / md5_wall);

  testing::FakeUpstream slow;
  testing::ScriptedReply reply = testing::IndexingReplies();
  reply.delay_ms = 200;
  slow.SetDefault(reply);
  Client slow_client(slow.base_url(), "k", "m");
  std::string one = dir.Write("one.txt", Text(rng, 200 * 1024));
  double s0 = Now();
  auto r = ProcessFile(slow_client, store, one, "markitdown", 15360, Outline{});
  std::printf(
      "200 KB file, upstream answering after 200 ms: %.2f s (%zu upstream calls, %zu records)\n",
      Now() - s0, slow.RequestCount(), r ? r->metas.size() : 0);
  return 0;
}
