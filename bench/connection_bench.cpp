// The connection layer under crowds and hostile clients, against the real binary:
//   connection_bench [HOSTILE_REQUESTS]
// Prints threads and RSS of the server idle, under 1,000 idle and 1,000 half-sent connections
// (with the time a new client then waits for an answer), and RSS and log growth before and
// after many hostile requests.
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

// One hostile request of kind k; returns the status the server answered.
int Hostile(int port, size_t k) {
  static const std::string big_headers = [] {
    std::string h = "GET /v1/models HTTP/1.1\r\nHost: evil.example\r\n";
    for (int i = 0; i < 100; ++i)
      h += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    return h + "\r\n";
  }();
  static const std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  int fd = Connect(port);
  if (fd < 0) return 0;
  std::string id = std::to_string(k);
  switch (k % 6) {
    case 0: SendAll(fd, big_headers); break;
    case 1:
      SendAll(fd,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
              "1073741824\r\n\r\n");
      break;
    case 2:
      SendAll(fd,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
              "chunked\r\n\r\n");
      for (int i = 0; i < 3; ++i) SendAll(fd, chunk);
      break;
    case 3: SendAll(fd, "\x16\x03\x01 garbage " + id + "\r\n\r\n"); break;
    case 4: {
      // Distinct references the server cannot find, with a line feed and an escape in them.
      std::string content;
      for (int i = 0; i < 40; ++i)
        content += "@/nope/" + id + "_" + std::to_string(i) + "\\n\\u001b[31m ";
      std::string body =
          R"({"model":"m","messages":[{"role":"user","content":")" + content + R"("}]})";
      SendAll(fd,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
              "application/json\r\n"
              "X-Conversation-Id: c" +
                  id + "\x1b[2J\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      break;
    }
    case 5:
      SendAll(fd, "GET /" + std::string(7000, 'p') + id +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      break;
  }
  int status = ReadStatus(fd);
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  size_t hostile = argc > 1 ? std::stoul(argv[1]) : 30000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  testing::FakeUpstream upstream;
  testing::TempDir dir;
  auto server = testing::ServerAgainst(dir, upstream.base_url(), {{"MAX_BODY_BYTES", "1048576"}});
  if (!server->Start()) {
    std::fprintf(stderr, "server did not start:\n%s", server->Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  // The server gives freed memory back once it has been quiet for a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  long rss_after = ProcField(server->pid(), "VmRSS");
  size_t log_growth = server->Stderr().size() - log_before;
  std::printf(
      "%zu hostile requests in %.1f s (%zu answered): RSS before %.1f MiB, peak %.1f MiB, "
      "after %.1f MiB; log +%.1f MiB (%.0f bytes per request)\n",
      hostile, seconds, answered.load(), rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0,
      log_growth / 1048576.0, double(log_growth) / double(hostile));
  Report("after the hostile requests", *server);
  return 0;
}
