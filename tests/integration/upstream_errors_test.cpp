// The refusals a page words for people: a model server out of reach (with its address), a key
// it refused, too many requests (its Retry-After passed on) — each with a stable code in the
// OpenAI error shape, streamed or not, with the real binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_test.h"
#include "util/json.h"

namespace quirevo {
namespace {

using testing::ScriptedReply;

// A loopback port nothing listens on: bound, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks bind for any free port; getsockname then writes the chosen one into
  // addr, which stays readable after the socket is closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

httplib::Result Ask(int port, const std::string& text, bool stream) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  Json body{{"model", "m"},
            {"stream", stream},
            {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}};
  return cli.Post("/v1/chat/completions", WriteJSON(body), "application/json");
}

class UpstreamErrorsTest : public testing::ServerTest {};

TEST_F(UpstreamErrorsTest, RefusalsCarryStableCodes) {
  // Both replies are picked by the question's text, so one server run covers both refusals.
  ScriptedReply key;
  key.when_contains = "refused-key";
  key.status = 401;
  // The upstream's own code differs from the one expected below, so passing it through unchanged
  // would fail the test.
  key.raw_body = R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})";
  upstream_.AddReply(key);
  ScriptedReply busy;
  busy.when_contains = "too-many";
  busy.status = 429;
  busy.raw_body = R"({"error":{"message":"Rate limit reached"}})";
  busy.headers = {{"Retry-After", "7"}};
  upstream_.AddReply(busy);
  Start();
  struct Case {
    std::string text;
    int status;
    std::string code;
    std::string retry_after;
  };
  // An empty retry_after means the header must be absent, since get_header_value gives "" for a
  // missing header.
  const Case cases[] = {
      {"refused-key", 401, "upstream_auth_refused", ""},
      {"too-many", 429, "rate_limited", "7"},
  };
  for (const Case& c : cases) {
    // A refusal is known before any text is streamed, so a streamed question must get the same
    // HTTP status and one whole JSON body, not an event stream.
    for (bool stream : {true, false}) {
      SCOPED_TRACE(c.text + (stream ? " streamed" : " whole"));
      auto res = Ask(server_->port(), c.text, stream);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << res->body;
      auto json = ParseJSON(res->body);
      ASSERT_TRUE(json) << res->body;
      EXPECT_EQ((*json)["error"]["code"], c.code) << res->body;
      EXPECT_EQ(res->get_header_value("Retry-After"), c.retry_after);
    }
  }
}

TEST_F(UpstreamErrorsTest, AnUnreachableModelServerIsNamedByItsAddress) {
  std::string address = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Replaces the fixture's server with one pointed at the closed port, so upstream_ takes no part
  // here and the server is started directly.
  server_ = testing::ServerAgainst(dir_, address);
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto res = Ask(server_->port(), "hello", stream);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502) << res->body;
    auto json = ParseJSON(res->body);
    ASSERT_TRUE(json) << res->body;
    EXPECT_EQ((*json)["error"]["code"], "upstream_unreachable");
    EXPECT_EQ((*json)["error"]["type"], "upstream_error");
    std::string message = (*json)["error"]["message"].get<std::string>();
    // Only the start is compared, up to the opening bracket; the reason inside it is left open.
    EXPECT_TRUE(message.starts_with("the model server at " + address + " cannot be reached ("))
        << message;
  }
}

}  // namespace
}  // namespace quirevo
