// The connection layer of the real binary under hostile and unlucky clients: raw sockets that
// stop half-way, send too much, close their sending side or arrive in crowds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fake_upstream.h"
#include "raw_client.h"
#include "server_process.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::RawClient;
using testing::ScriptedReply;
using testing::ServerProcess;
using testing::TempDir;

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string ChatRequest(bool stream, const std::string& extra_headers = "") {
  std::string body = std::string(R"({"model":"m","stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":"hello"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads a field of /proc/PID/status ("Threads", "VmRSS"); -1 when absent.
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A thousand client sockets of our own.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  void StartServer(std::map<std::string, std::string> env = {}) {
    server_ = testing::ServerAgainst(dir_, upstream_.base_url(), std::move(env));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }

  std::string Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get(path.c_str());
    return res ? std::to_string(res->status) + " " + res->body
               : "failed: " + httplib::to_string(res.error());
  }

  TempDir dir_;
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ConnectionTest, SecondServerOnTheSamePortFails) {
  StartServer();
  std::string port = std::to_string(server_->port());
  TempDir other_dir;
  auto second = testing::ServerAgainst(other_dir, upstream_.base_url(), {{"PORT", port}});
  ASSERT_TRUE(second->Start(false));
  EXPECT_EQ(second->WaitExit(10s), 1);
  EXPECT_NE(
      second->Stderr().find("listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
      std::string::npos)
      << second->Stderr();
  // Every request still reaches the first server.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/v1/models").substr(0, 3), "200");
}

TEST_F(ConnectionTest, OversizedRequestsAreRefusedBeforeTheirBodyIsRead) {
  StartServer({{"MAX_BODY_BYTES", "1048576"}});
  std::string many_headers = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Each line is within the per-line limit; together they are not.
  for (int i = 0; i < 80; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  many_headers += "\r\n";
  struct Case {
    std::string name;
    std::string head;  // sent, and nothing else
    std::string status;
    std::string code;
  };
  const Case cases[] = {
      {"header block over 64 KiB", many_headers, "HTTP/1.1 431 Request Header Fields Too Large",
       "headers_too_large"},
      {"announced body over the limit",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "request_too_large"},
      {"body framed twice",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.head));
    // The answer comes at once, without the body the client announced.
    bool closed = false;
    std::string response = client.ReadAll(5s, &closed);
    EXPECT_EQ(StatusLine(response), c.status);
    EXPECT_TRUE(closed);
    std::string body = response.substr(response.find("\r\n\r\n") + 4);
    auto json = ParseJSON(body);
    ASSERT_TRUE(json.has_value()) << body;
    EXPECT_EQ((*json)["error"]["code"], c.code) << body;
    EXPECT_FALSE((*json)["error"]["message"].get<std::string>().empty());
  }
}

TEST_F(ConnectionTest, ChunkedBodyIsStoppedAtTheLimitWhileItArrives) {
  StartServer({{"MAX_BODY_BYTES", "1048576"}});
  long rss_before = ProcStatus(server_->pid(), "VmRSS");
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"));
  // 256 MiB offered in 1 MiB chunks; the server stops reading after the first one.
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  int sent = 0;
  while (sent < 256 && client.Send(chunk)) ++sent;
  std::string response = client.ReadAll(5s);
  EXPECT_LT(sent, 256) << "the server read the whole body";
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(response.find("\"code\":\"request_too_large\""), std::string::npos) << response;
  long rss_after = ProcStatus(server_->pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB; before " << rss_before;
  EXPECT_EQ(Get("/v1/models").substr(0, 3), "200");
}

// After an answer, the next request on the same connection is served however it comes: at
// once (taken by the worker that answered), after a pause or in pieces (taken by the watcher),
// and a bad head that follows at once is refused as it would be on its own.
TEST_F(ConnectionTest, KeptConnectionServesWhateverComesNext) {
  StartServer();
  const std::string next = ChatRequest(false);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent 50 ms apart, the first at once
    std::string want;
  };
  const Case cases[] = {
      {"at once", {next}, "\"content\":"},
      {"after a pause", {"", next}, "\"content\":"},
      {"head in two pieces", {next.substr(0, 20), next.substr(20)}, "\"content\":"},
      {"bad head at once",
       {"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n"},
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(client.ReadUntil("deepseek-v4-flash", 5s).find("deepseek-v4-flash"),
              std::string::npos);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      if (!c.pieces[i].empty()) {
        ASSERT_TRUE(client.Send(c.pieces[i]));
      }
    }
    std::string response = client.ReadUntil(c.want, 5s);
    EXPECT_NE(response.find(c.want), std::string::npos) << response;
  }
}

TEST_F(ConnectionTest, SlowSendersAreDropped) {
  StartServer({{"HEADER_TIMEOUT", "1"}, {"BODY_TIMEOUT", "2"}});
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"headers never finished", "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"body never finished",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{\"model\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.sent));
    bool closed = false;
    std::string response = client.ReadAll(15s, &closed);
    EXPECT_TRUE(closed) << "the server kept a slow sender";
    EXPECT_EQ(response.find("200 OK"), std::string::npos) << response;
  }
}

TEST_F(ConnectionTest, ThousandHalfSentConnectionsDoNotBlockANewClient) {
  StartServer();
  std::vector<RawClient> crowd;
  crowd.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    crowd.emplace_back(server_->port());
    ASSERT_TRUE(crowd.back().connected()) << i;
    // Half of them stop inside the header block, half after the headers inside the body.
    if (i % 2 == 0) {
      ASSERT_TRUE(crowd.back().Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    } else {
      ASSERT_TRUE(
          crowd.back().Send("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                            "127.0.0.1\r\nContent-Length: 1000\r\n\r\n{"));
    }
  }
  // The new client is answered while all thousand wait (the client gives up after 5 s).
  EXPECT_EQ(Get("/v1/models").substr(0, 3), "200");
  EXPECT_EQ(ProcStatus(server_->pid(), "Threads") <= 300, true)
      << ProcStatus(server_->pid(), "Threads") << " threads";
}

TEST_F(ConnectionTest, BusyServerAnswers503WithRetryAfter) {
  ScriptedReply slow;
  slow.delay_ms = 3000;
  upstream_.SetDefault(slow);
  StartServer({{"CONNECTION_WORKERS", "1"}});
  // One request holds the only worker, one waits in the queue; the next is refused.
  auto first = std::async(std::launch::async, [&] {
    RawClient c(server_->port());
    c.Send(ChatRequest(false, "Connection: close\r\n"));
    return c.ReadAll(20s);
  });
  for (int i = 0; i < 200 && upstream_.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream_.RequestCount(), 1u);
  auto queued = std::async(std::launch::async, [&] { return Get("/v1/models"); });
  std::this_thread::sleep_for(300ms);
  RawClient refused(server_->port());
  ASSERT_TRUE(refused.Send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string response = refused.ReadAll(2s);
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(response.find("\r\nRetry-After: "), std::string::npos) << response;
  EXPECT_NE(response.find(R"("type":"server_error")"), std::string::npos) << response;
  EXPECT_EQ(StatusLine(first.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(queued.get().substr(0, 3), "200");
}

TEST_F(ConnectionTest, ThreadsThatCannotStartDoNotEndTheProcess) {
  // The task limit binds only a user other than the system's own root, so the server runs as
  // nobody with room for a few dozen threads.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  ScriptedReply slow;
  slow.delay_ms = 1500;
  upstream_.SetDefault(slow);
  ::chmod(dir_.path().c_str(), 0777);
  std::string binary = testing::CopyServerBinary(dir_);
  std::string wrapper =
      dir_.Write("bin/limited.sh",
                 "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups "
                 "prlimit --nproc=40:40 " +
                     binary + "\n");
  ::chmod(wrapper.c_str(), 0755);
  // This test's requests come from root, another account than the server's: they get in with
  // the token.
  server_ = testing::ServerAgainst(dir_, upstream_.base_url(), {{"QUIREVO_API_TOKEN", "t"}});
  server_->set_binary(wrapper);
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 80; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      RawClient c(server_->port());
      c.Send(ChatRequest(true, "Connection: close\r\nAuthorization: Bearer t\r\n"));
      return c.ReadAll(30s);
    }));
  }
  int ok = 0;
  for (auto& r : replies) {
    // Each request is answered, or refused (503, or an error of a step that could not start
    // its own thread); none is left hanging or without an answer.
    std::string status = StatusLine(r.get());
    EXPECT_EQ(status.rfind("HTTP/1.1 ", 0), 0u) << "no answer";
    ok += status == "HTTP/1.1 200 OK";
  }
  EXPECT_GT(ok, 0);
  EXPECT_FALSE(server_->WaitExit(100ms).has_value()) << server_->Stderr();
  EXPECT_NE(server_->Stderr().find("cannot start a connection worker"), std::string::npos)
      << "the limit did not bite; the test proves nothing";
  httplib::Client cli("127.0.0.1", server_->port());
  cli.set_read_timeout(5, 0);
  auto models = cli.Get("/v1/models", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
}

}  // namespace
}  // namespace quirevo
