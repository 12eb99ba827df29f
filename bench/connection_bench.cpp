// The connection layer under crowds and hostile clients, against the real binary:
//   connection_bench [HOSTILE_REQUESTS [SERVER_BINARY]]
// Prints threads and RSS of the server idle, under 1,000 idle and 1,000 half-sent connections
// (with the time a new client then waits for an answer), and for a burst of hostile requests
// (100,000 unless told) of six kinds — oversized headers, half-sent bodies, bad JSON, deeply
// nested JSON, a foreign Origin, an unknown path with a wrong token — the log's growth and the
// server's RSS idle, at the burst's peak and during the 10 s after it. SERVER_BINARY runs
// another build of the server instead of this one's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "server_process.h"

using namespace quirevo;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the server closes or two seconds pass; returns the status code seen (0: none).
int ReadStatus(int fd) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos &&
        got.find("Connection: close") == std::string::npos && got.size() > 12) {
      break;
    }
  }
  return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

long ProcField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

double FirstAnswerMs(int port) {
  auto start = Clock::now();
  int fd = Connect(port);
  SendAll(fd, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  int status = ReadStatus(fd);
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return status == 200 ? ms : -1;
}

void Report(const char* what, const testing::ServerProcess& server) {
  std::printf("%-42s threads %3ld  RSS %6.1f MiB  new client answered in %.1f ms\n", what,
              ProcField(server.pid(), "Threads"), ProcField(server.pid(), "VmRSS") / 1024.0,
              FirstAnswerMs(server.port()));
}

// A chat request body whose user message names 40 paths the server cannot find (each with an
// escaped line feed and terminal escape in it), with `deep` levels of nested arrays in a field
// the server does not know.
std::string MissingReferencesBody(const std::string& id, int deep) {
  std::string content;
  for (int i = 0; i < 40; ++i)
    content += "@/nope/" + id + "_" + std::to_string(i) + "\\n\\u001b[31m ";
  std::string nested = std::string(deep, '[') + std::string(deep, ']');
  return R"({"model":"m","x_nested":)" + (deep > 0 ? nested : std::string("0")) +
         R"(,"messages":[{"role":"user","content":")" + content + R"("}]})";
}

std::string ChatRequest(const std::string& id, const std::string& extra_headers,
                        const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nX-Conversation-Id: c" +
         id + "\r\n" + extra_headers +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One hostile request of kind k; returns the status the server answered (0: none, or the
// client left without waiting).
int Hostile(int port, size_t k) {
  static const std::string big_headers = [] {
    std::string h = "GET /v1/models HTTP/1.1\r\nHost: evil.example\r\n";
    for (int i = 0; i < 100; ++i)
      h += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    return h + "\r\n";
  }();
  int fd = Connect(port);
  if (fd < 0) return 0;
  std::string id = std::to_string(k);
  switch (k % 6) {
    case 0: SendAll(fd, big_headers); break;
    case 1:
      // Half a body, then the client is gone.
      SendAll(fd,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n"
              "\r\n" +
                  std::string(32768, '{'));
      ::close(fd);
      return 0;
    case 2: {
      std::string body = MissingReferencesBody(id, 0);
      SendAll(fd, ChatRequest(id, "", body.substr(0, body.size() / 2)));
      break;
    }
    case 3: SendAll(fd, ChatRequest(id, "", MissingReferencesBody(id, 1000))); break;
    case 4:
      SendAll(fd, ChatRequest(id, "Origin: http://evil.example\r\n", MissingReferencesBody(id, 0)));
      break;
    case 5:
      SendAll(fd, "GET /api/" + std::string(7000, 'p') + id +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong-" + id +
                      "\r\nConnection: close\r\n\r\n");
      break;
  }
  int status = ReadStatus(fd);
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  size_t hostile = argc > 1 ? std::stoul(argv[1]) : 100000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  testing::FakeUpstream upstream;
  testing::TempDir dir;
  auto server = testing::ServerAgainst(dir, upstream.base_url(), {{"MAX_BODY_BYTES", "1048576"}});
  // Another build of the server, to compare.
  if (argc > 2) server->set_binary(argv[2]);
  if (!server->Start()) {
    std::fprintf(stderr, "server did not start:\n%s", server->Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_idle = ProcField(server->pid(), "VmRSS");
  Report("idle", *server);

  std::vector<int> crowd;
  for (int i = 0; i < 1000; ++i) crowd.push_back(Connect(server->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Report("1,000 idle connections", *server);
  for (int fd : crowd) {
    SendAll(fd,
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Report("1,000 half-sent connections", *server);
  for (int fd : crowd) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  long rss_before = ProcField(server->pid(), "VmRSS");
  size_t log_before = server->Stderr().size();
  std::atomic<size_t> next{0};
  std::atomic<size_t> answered{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (size_t k = next++; k < hostile; k = next++) answered += Hostile(server->port(), k) != 0;
    });
  }
  long rss_peak = 0;
  while (next < hostile) {
    rss_peak = std::max(rss_peak, ProcField(server->pid(), "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& c : clients) c.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t log_growth = server->Stderr().size() - log_before;
  std::printf(
      "%zu hostile requests of six kinds in %.1f s (%zu answered): log +%.1f MiB (%.0f bytes "
      "per request)\n",
      hostile, seconds, answered.load(), log_growth / 1048576.0,
      double(log_growth) / double(hostile));
  // How the resident size falls once the burst is over: the goal is within 20 MiB of idle
  // within 10 s.
  long rss_end = ProcField(server->pid(), "VmRSS");
  rss_peak = std::max(rss_peak, rss_end);
  double back_after = -1;
  long rss_10s = rss_end;
  for (int tenth = 1; tenth <= 100; ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss_10s = ProcField(server->pid(), "VmRSS");
    if (back_after < 0 && rss_10s - rss_idle <= 20 * 1024) back_after = tenth / 10.0;
  }
  char back[48] = "not within 10 s";
  if (back_after >= 0) std::snprintf(back, sizeof back, "after %.1f s", back_after);
  std::printf(
      "RSS idle %.1f MiB, before the burst %.1f MiB, peak %.1f MiB, at its end %.1f MiB, 10 s "
      "after %.1f MiB (%+.1f MiB over idle); within 20 MiB of idle %s\n",
      rss_idle / 1024.0, rss_before / 1024.0, rss_peak / 1024.0, rss_end / 1024.0, rss_10s / 1024.0,
      (rss_10s - rss_idle) / 1024.0, back);
  Report("after the hostile requests", *server);
  return 0;
}
