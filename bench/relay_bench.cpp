// The relay side by side with nginx: one fast event-stream upstream per relay (an epoll server of
// this program), nginx as a reverse proxy (HTTP/1.1, kept-alive upstream connections, buffering
// off) and the Quirevo server, driven by the same clients in the same run. Prints one table:
//  - time to first event (p50) of one stream at a time;
//  - events per second with 64 streams at once, and the relay's CPU per stream;
//  - time to first event (p50) with 64 streams each sending 100 events per second;
//  - whole answers per second with 64 clients;
//  - upstream connections opened per 1000 streamed answers.
// Usage: relay_bench [quirevo binary]
#include <cstdio>
#include <string>

#include "relay/load_client.h"
#include "relay/peer_process.h"
#include "relay/sse_upstream.h"

using namespace relay_bench;

namespace {

// Content events of one streamed answer; the upstream adds a finish event and "[DONE]".
constexpr int kShortStream = 20;
constexpr int kLongStream = 200;
constexpr int kPacedStream = 50;

std::string Request(int port, bool stream, int events, int gap_us) {
  std::string body = std::string("{\"model\":\"bench\",\"stream\":") + (stream ? "true" : "false") +
                     ",\"messages\":[{\"role\":\"user\",\"content\":\"relay-bench events=" +
                     std::to_string(events) + " gap_us=" + std::to_string(gap_us) + "\"}]}";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer bench-key\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Figures {
  double ttfe_one_ms = 0;
  double events_per_s = 0;
  double cpu_per_stream_ms = 0;
  double ttfe_paced_ms = 0;
  double whole_per_s = 0;
  double connections_per_1000 = 0;
  int64_t failures = 0;
  std::string first_failure;
};

ClientResult Run(Figures& f, const ClientPlan& plan) {
  ClientResult r = RunClients(plan);
  f.failures += r.failures;
  if (f.first_failure.empty()) f.first_failure = r.first_failure;
  return r;
}

ClientPlan Streams(int port, int connections, int64_t answers, int events, int gap_us) {
  ClientPlan plan;
  plan.port = port;
  plan.connections = connections;
  plan.answers = answers;
  plan.request = Request(port, true, events, gap_us);
  plan.expected_events = events + 2;
  return plan;
}

Figures Measure(const Peer& peer, const SseUpstream& upstream) {
  Figures f;
  int port = peer.port();
  // Warm-up: connections opened, caches filled. Long streams keep all 64 in flight at once, so
  // the proxy's upstream connections reach their working number before they are counted; with
  // short ones some finish before the last start, and the first 64 at once opened the rest.
  Run(f, Streams(port, 64, 128, kLongStream, 0));
  UpstreamCounts before = upstream.Counts();

  ClientResult one = Run(f, Streams(port, 1, 500, kShortStream, 0));
  f.ttfe_one_ms = Quantile(one.first_event_ns, 0.5) / 1e6;

  double cpu = peer.CpuSeconds();
  ClientResult many = Run(f, Streams(port, 64, 64 * 8, kLongStream, 0));
  double cpu_used = peer.CpuSeconds() - cpu;
  f.events_per_s = static_cast<double>(many.events) / (static_cast<double>(many.elapsed_ns) / 1e9);
  f.cpu_per_stream_ms = many.answers > 0 ? cpu_used * 1e3 / static_cast<double>(many.answers) : 0;

  ClientPlan paced = Streams(port, 64, 64 * 2, kPacedStream, 10'000);
  paced.stagger_ns = 10'000'000 / 64;  // spread over one event interval
  ClientResult slow = Run(f, paced);
  f.ttfe_paced_ms = Quantile(slow.first_event_ns, 0.5) / 1e6;

  UpstreamCounts after = upstream.Counts();
  int64_t streamed = after.streamed - before.streamed;
  if (streamed > 0) {
    f.connections_per_1000 =
        static_cast<double>(after.connections - before.connections) * 1000.0 / streamed;
  }

  ClientPlan whole;
  whole.port = port;
  whole.connections = 64;
  whole.duration_ns = 3'000'000'000;
  whole.request = Request(port, false, 0, 0);
  Run(f, ClientPlan{whole.port, 64, 256, 0, 0, whole.request, 0});  // warm-up
  ClientResult answers = Run(f, whole);
  f.whole_per_s =
      static_cast<double>(answers.answers) / (static_cast<double>(answers.elapsed_ns) / 1e9);
  return f;
}

void Row(const char* name, const char* unit, double nginx, double quirevo, int digits) {
  char ratio[32] = "-";
  if (nginx > 0) std::snprintf(ratio, sizeof ratio, "%.2f×", quirevo / nginx);
  std::printf("| %s | %.*f %s | %.*f %s | %s |\n", name, digits, nginx, unit, digits, quirevo, unit,
              ratio);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : QUIREVO_BINARY;
  ScratchDir dir;
  SseUpstream nginx_upstream;
  SseUpstream quirevo_upstream;
  if (!nginx_upstream.ok() || !quirevo_upstream.ok()) {
    std::fprintf(stderr, "relay_bench: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::string error;
  auto nginx = Peer::StartNginx(dir.path() + "/nginx", nginx_upstream.port(), error);
  if (!nginx) {
    std::fprintf(stderr, "relay_bench: %s (scripts/install-deps --test installs nginx)\n",
                 error.c_str());
    return 1;
  }
  auto quirevo =
      Peer::StartQuirevo(binary, dir.path() + "/quirevo", quirevo_upstream.port(), error);
  if (!quirevo) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    return 1;
  }

  Figures n = Measure(*nginx, nginx_upstream);
  Figures q = Measure(*quirevo, quirevo_upstream);

  std::printf("| measurement | nginx | Quirevo | ratio |\n|---|---|---|---|\n");
  Row("1 stream: time to first event p50", "ms", n.ttfe_one_ms, q.ttfe_one_ms, 3);
  Row("64 concurrent streams: events/s", "", n.events_per_s, q.events_per_s, 0);
  Row("64 streams: CPU per stream", "ms", n.cpu_per_stream_ms, q.cpu_per_stream_ms, 2);
  Row("64 streams at 100 events/s: time to first event p50", "ms", n.ttfe_paced_ms, q.ttfe_paced_ms,
      3);
  Row("whole answers, 64 clients: requests/s", "", n.whole_per_s, q.whole_per_s, 0);
  std::printf("| upstream connections opened per 1000 streamed answers | %.1f | %.1f | — |\n",
              n.connections_per_1000, q.connections_per_1000);
  std::printf("(streams of %d events for one stream, %d for 64 at once, %d at 100 events/s)\n",
              kShortStream + 2, kLongStream + 2, kPacedStream + 2);
  bool failed = false;
  for (const auto& [name, f] : {std::pair<const char*, Figures&>{"nginx", n}, {"Quirevo", q}}) {
    if (f.failures == 0) continue;
    failed = true;
    std::printf("%s: %lld failed answers, first: %s\n", name, static_cast<long long>(f.failures),
                f.first_failure.c_str());
  }
  return failed ? 1 : 0;
}
