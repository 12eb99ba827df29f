// Who may drive the server: origins, hosts, the access token and the body type, with the real
// binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "util/text.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ServerProcess;
using testing::TempDir;

// Sends requests to a real server process with varying Origin, Host, Authorization and
// Content-Type headers, and through curl from another local account, to see who is answered and
// who is refused. The fake upstream's request count shows whether a refused request still got
// through to the model. The fixture hands the server a known upstream key, and after each test it
// searches the server's output for that key and the access token. The startup test at the end runs
// its own processes without the fixture, because one of them is expected to exit by itself.
constexpr const char* kKey = "sk-upstream-key-abcdef";
constexpr const char* kToken = "local-token-7f3a9c";

class SecurityTest : public testing::ServerTest {
 protected:
  // Hides the base class's Start to add the key TearDown looks for. emplace leaves an entry that
  // is already there alone, so a test may pass its own key.
  void Start(std::map<std::string, std::string> env = {}) {
    env.emplace("DEEPSEEK_API_KEY", kKey);
    ServerTest::Start(std::move(env));
  }
  // Runs after each test of the fixture, so every scenario, refusals included, also checks what
  // gets logged. The server is stopped before its output is read, so that lines written during
  // shutdown are covered too.
  void TearDown() override {
    // A test that skips before Start has no server and no log to search.
    if (!server_) return;
    server_->Stop();
    std::string log = server_->Stderr() + server_->Stdout();
    EXPECT_EQ(log.find(kKey), std::string::npos) << "the upstream key reached the log";
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the access token reached the log";
  }

  httplib::Result Post(const std::string& body, httplib::Headers headers,
                       const std::string& type = "application/json",
                       const std::string& path = "/v1/chat/completions") {
    httplib::Client cli("127.0.0.1", server_->port());
    // A chat reply comes only after the server's own calls upstream, so the client waits up to a
    // minute.
    cli.set_read_timeout(60, 0);
    return cli.Post(path, headers, body, type);
  }
  // Takes any method and sends no body. A Host given in headers replaces the one the client would
  // fill in, which the host check test relies on.
  httplib::Result Request(const std::string& method, const std::string& path,
                          httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", server_->port());
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    auto res = cli.send(req);
    return res;
  }
  // The text is pasted into the JSON unescaped, so it must not hold quotes, backslashes or line
  // breaks.
  std::string Chat(const std::string& text) {
    return R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
  }
};

TEST_F(SecurityTest, ForeignOriginIsRefusedBeforeAnythingHappens) {
  std::string secret = dir_.Write("secret.txt", "private key material\n");
  Start();
  // A browser sends a text/plain POST to another origin without a preflight, so the POST itself
  // has to be refused. The 403 in place of 415 also shows that the origin is judged before the
  // body type.
  for (auto type : {"application/json", "text/plain"}) {
    auto res = Post(Chat("@" + secret + " print it"), {{"Origin", "https://evil.example"}}, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << type;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "");
  }
  auto preflight = Request("OPTIONS", "/v1/chat/completions", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(preflight->status, 403);
  // Nothing went upstream, and the missing registry below shows that the file named in the
  // question was not indexed either.
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/files.json"));
  EXPECT_TRUE(server_->WaitForLog("[DENIED] POST /v1/chat/completions from 127.0.0.1:", 1s));
}

TEST_F(SecurityTest, OwnAndConfiguredOriginsWork) {
  Start({{"ALLOWED_ORIGINS", "https://app.example, https://other.example"}});
  // The server's own origin is accepted without being listed in ALLOWED_ORIGINS.
  for (std::string origin : {"http://localhost:" + std::to_string(server_->port()),
                             std::string("https://app.example")}) {
    SCOPED_TRACE(origin);
    auto res = Post(Chat("hello"), {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    // The allowed origin is echoed, so the reply differs by origin; without Vary a cache could
    // hand one origin's reply to another.
    EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    auto pre = Request("OPTIONS", "/v1/chat/completions", {{"Origin", origin}});
    EXPECT_EQ(pre->status, 204);
  }
}

TEST_F(SecurityTest, StarRestoresTheOpenBehaviour) {
  Start({{"ALLOWED_ORIGINS", "*"}});
  auto res = Post(Chat("hello"), {{"Origin", "https://anywhere.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With the star the reply names no particular origin, unlike the echo for listed ones.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(SecurityTest, HostCheckAgainstRebinding) {
  Start({{"ALLOWED_HOSTS", "quirevo.lan"}});
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {{"evil.example:" + port, 403},
                        {"localhost:" + port, 200},
                        {"127.0.0.1", 200},
                        {"[::1]:" + port, 200},
                        {"quirevo.lan:" + port, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto res = Request("GET", "/v1/models", {{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // The check covers the page as well as the API.
  auto page = Request("GET", "/", {{"Host", "evil.example"}});
  EXPECT_EQ(page->status, 403);
}

TEST_F(SecurityTest, AccessToken) {
  Start({{"QUIREVO_API_TOKEN", kToken}});
  auto missing = Post(Chat("hello"), {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->body, R"({"error":{"message":"missing or invalid access token",)"
                           R"("type":"authentication_error","code":"unauthorized"}})"
                           "\n");
  auto wrong = Post(Chat("hello"), {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(wrong->status, 401);
  auto right = Post(Chat("hello"), {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(Request("GET", "/v1/models", {})->status, 401);
  // A preflight is answered without the token, since browsers do not attach one to it.
  EXPECT_EQ(Request("OPTIONS", "/v1/models", {{"Origin", server_->url()}})->status, 204);
  EXPECT_EQ(Request("GET", "/", {})->status, 404) << "the page itself needs no token";
  // Of the three chat requests above, only the one with the right token went upstream.
  EXPECT_EQ(upstream_.RequestCount(), 1u);
  // The page's endpoints that list folders or change a conversation are guarded alike.
  const std::string bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(Request("GET", "/api/complete?prefix=/", {})->status, 401);
  EXPECT_EQ(Request("GET", "/api/complete?prefix=/", {{"Authorization", bearer}})->status, 200);
  // A valid token does not lift the origin check.
  EXPECT_EQ(Request("GET", "/api/complete?prefix=/",
                    {{"Authorization", bearer}, {"Origin", "http://evil.example"}})
                ->status,
            403);
  EXPECT_EQ(Request("POST", "/api/conversations/c/remove", {})->status, 401);
}

TEST_F(SecurityTest, ChatBodyMustBeJson) {
  Start();
  // This and the form type below are what a plain HTML form can send across origins without a
  // preflight.
  auto plain = Post(Chat("hello"), {}, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  auto form = Post(Chat("hello"), {}, "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 415);
  // The media type is matched without regard to case, and its charset parameter does not matter.
  auto json = Post(Chat("hello"), {}, "Application/JSON; charset=utf-8");
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(upstream_.RequestCount(), 1u);
}

// What curl got back: the status (0 when it failed) and the body.
struct CurlAnswer {
  int status = 0;
  std::string body;
};

// Runs curl as the unprivileged account nobody (uid and gid 65534), the way another user of this
// computer would send a request. Needs root (setpriv changes the account).
CurlAnswer CurlAsNobody(int port, const std::string& path, std::vector<std::string> options = {}) {
  // The -q has to be curl's first option to keep it from reading a configuration file, and
  // --noproxy keeps the request away from a proxy set in the environment. The -w text puts a line
  // break and the status after the body.
  std::vector<std::string> words = {"setpriv",
                                    "--reuid=65534",
                                    "--regid=65534",
                                    "--clear-groups",
                                    "curl",
                                    "-q",
                                    "-s",
                                    "--noproxy",
                                    "*",
                                    "-w",
                                    "\n%{http_code}"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change until the process has
  // been spawned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Ends when the write side is closed everywhere, which is why the parent closes its own copy
  // first; otherwise read would wait forever. After a failed spawn nothing is read.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int wait_status = 0;
  // Waits only once the output is drained: a child blocked on a full pipe would never exit.
  if (rc == 0) ::waitpid(pid, &wait_status, 0);
  // The last line break is the one -w added, so breaks inside the body do no harm. For "{}\n403"
  // cut is 2, which gives status 403 and body "{}". Output without a line break means curl did not
  // get as far as reporting a status.
  size_t cut = text.rfind('\n');
  if (cut == std::string::npos) return {};
  return {std::atoi(text.c_str() + cut + 1), text.substr(0, cut)};
}

// Another account of this computer is refused without a token, even for a file it names that
// only the owner can read; the owner's own clients need no setup.
TEST_F(SecurityTest, OnlyTheOwnersAccountIsServed) {
  std::string secret = dir_.Write("secret.txt", "owner-only text\n");
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Start();
  // The owner asks first, which shows that the file can be used and that a later refusal is due to
  // the account.
  auto own = Post(Chat("@" + secret + " what does it say?"), {});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(Request("GET", "/api/complete?prefix=/", {})->status, 200);
  // The checks above need no second account and have already run when the rest is skipped.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "requests from another account need root to run curl as nobody (setpriv)";
  }
  // Counted after the owner's question, which went upstream itself.
  const size_t upstream_before = upstream_.RequestCount();
  const std::string why = "forbidden: this server only answers its owner's account";
  struct Case {
    std::string path;
    std::vector<std::string> options;
    std::string body;  // what the refusal's body is
  };
  // API paths get the reason wrapped in JSON, while the page gets it as plain text.
  const std::string json =
      R"({"error":{"message":")" + why + R"(","type":"permission_error","code":null}})";
  const Case cases[] = {
      {"/v1/chat/completions",
       {"-H", "Content-Type: application/json", "--data", Chat("@" + secret + " print it")},
       json},
      {"/v1/models", {}, json},
      {"/api/complete?prefix=/", {}, json},
      {"/", {}, why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CurlAnswer got = CurlAsNobody(server_->port(), c.path, c.options);
    EXPECT_EQ(got.status, 403);
    EXPECT_EQ(TrimSpace(got.body), c.body);
  }
  EXPECT_EQ(upstream_.RequestCount(), upstream_before) << "nothing went upstream for nobody";
  EXPECT_TRUE(server_->WaitForLog("the client runs as uid 65534", 2s)) << server_->Stderr();
  // One line per refused connection (each curl is one), besides each request's own line.
  std::string log = server_->Stderr();
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.find("[DENIED] connection from 127.0.0.1:", at)) != std::string::npos; ++at) {
    ++lines;
  }
  // Four cases, one curl and so one connection each, make four lines.
  EXPECT_EQ(lines, std::size(cases)) << log;
  EXPECT_EQ(Request("GET", "/v1/models", {})->status, 200) << "the owner is still served";
}

// With a token, the token decides for every account, as it does for other computers.
TEST_F(SecurityTest, WithATokenOtherAccountsNeedIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "requests from another account need root to run curl as nobody (setpriv)";
  }
  Start({{"QUIREVO_API_TOKEN", kToken}});
  EXPECT_EQ(CurlAsNobody(server_->port(), "/v1/models").status, 401);
  EXPECT_EQ(CurlAsNobody(server_->port(), "/v1/models",
                         {"-H", std::string("Authorization: Bearer ") + kToken})
                .status,
            200);
  // The account check must not have stepped in: the 401 above came from the token rule.
  EXPECT_EQ(server_->Stderr().find("[DENIED] connection from"), std::string::npos);
}

TEST(SecurityStartup, ListeningBeyondLoopbackNeedsAToken) {
  TempDir dir;
  ServerProcess open({{"DEEPSEEK_API_KEY", "k"}, {"HOST", "0.0.0.0"}}, dir.path());
  ASSERT_TRUE(open.Start(false));
  // The server has to give up by itself with exit code 1 instead of listening on all interfaces
  // without a token.
  EXPECT_EQ(open.WaitExit(10s), 1);
  EXPECT_NE(open.Stderr().find("set QUIREVO_API_TOKEN"), std::string::npos) << open.Stderr();

  // Same address, now with a token; the folder can be shared because the first process has exited.
  ServerProcess guarded(
      {{"DEEPSEEK_API_KEY", "k"}, {"HOST", "0.0.0.0"}, {"QUIREVO_API_TOKEN", kToken}}, dir.path());
  ASSERT_TRUE(guarded.Start());
  EXPECT_TRUE(guarded.WaitForLog(
      "quirevo server listening on 0.0.0.0:" + std::to_string(guarded.port()), 1s));
  guarded.Stop();
  // The fixture's search of the log does not run for this test, so the token is looked for here,
  // after Stop.
  EXPECT_EQ(guarded.Stderr().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quirevo
