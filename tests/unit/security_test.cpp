/*
 * Checks who may talk to the server and how a path is classified. Most tests fill an AccessPolicy
 * by hand and pass it to free functions that judge a host, an origin, a token, a peer account or a
 * whole request; the routing test instead compares the endpoint of a path with the handler that
 * Routes picks. The refusal functions return an empty result when nothing is wrong, so a false
 * expectation there means "let through". RefuseRequest takes a connection's refusal text by
 * pointer, with null for a connection that was accepted.
 */
#include "server/security.h"

#include <gtest/gtest.h>

#include "server/routes.h"

namespace quirevo {
namespace {

TEST(AccessPolicy, LoopbackHostsOriginsAndTokens) {
  AccessPolicy p;
  p.port = "8880";
  p.extra_hosts = {"quirevo.lan"};
  p.extra_origins = {"https://app.example"};
  p.token = "s3cret";

  for (std::string host : {"127.0.0.1", "127.2.3.4", "::1", "[::1]", "localhost"}) {
    EXPECT_TRUE(IsLoopbackAddress(host)) << host;
  }
  for (std::string host : {"0.0.0.0", "192.168.1.2", "::", "example.com"}) {
    EXPECT_FALSE(IsLoopbackAddress(host)) << host;
  }

  // Host names compare without regard to case, and the port is not held to p.port: "quirevo.lan:1"
  // passes although the port is 8880.
  for (std::string h :
       {"localhost", "LOCALHOST:8880", "127.0.0.1:8880", "[::1]:8880", "quirevo.lan:1"}) {
    EXPECT_TRUE(HostAllowed(p, h)) << h;
  }
  // The whole name has to match, so a loopback address used as the prefix of a longer name fails,
  // as does an empty Host.
  for (std::string h : {"evil.example", "127.0.0.1.evil.example:8880", "", "[::2]"}) {
    EXPECT_FALSE(HostAllowed(p, h)) << h;
  }

  for (std::string o : {"http://localhost:8880", "http://127.0.0.1:8880", "http://[::1]:8880",
                        "https://app.example"}) {
    EXPECT_TRUE(OriginAllowed(p, o)) << o;
  }
  // Unlike the Host check, a loopback origin must carry the policy's own port: 9999 fails where
  // 8880 passes.
  for (std::string o :
       {"http://localhost:9999", "https://evil.example", "null", "http://localhost:8880.evil"}) {
    EXPECT_FALSE(OriginAllowed(p, o)) << o;
  }
  // A copy, so that any_origin does not leak into the token checks on p.
  AccessPolicy open = p;
  open.any_origin = true;
  EXPECT_TRUE(OriginAllowed(open, "https://evil.example"));

  // The scheme's case and the full token both count. An empty token in the policy turns the check
  // off, so even an empty header is accepted.
  EXPECT_TRUE(TokenAccepted(p, "Bearer s3cret"));
  EXPECT_FALSE(TokenAccepted(p, "Bearer s3cre"));
  EXPECT_FALSE(TokenAccepted(p, "bearer s3cret"));
  EXPECT_FALSE(TokenAccepted(p, ""));
  AccessPolicy tokenless = p;
  tokenless.token.clear();
  EXPECT_TRUE(TokenAccepted(tokenless, ""));
}

// The one table decides both the handler and whether the API's checks (token, origin, JSON
// errors) apply, so a path can never reach an API handler without them.
TEST(Routes, EveryPathHasOneEndpoint) {
  struct Case {
    std::string path;
    Endpoint endpoint;
  };
  // The trailing slash matters: "/v1/" is an unknown API path, but "/v1" is a page. The short
  // aliases match exactly, so "/models/m" is a page while "/v1/models/m" is not.
  const Case cases[] = {
      {"/v1/chat/completions", Endpoint::kChat},
      {"/chat/completions", Endpoint::kChat},
      {"/v1/models", Endpoint::kModels},
      {"/models", Endpoint::kModels},
      {"/v1/models/m", Endpoint::kModels},
      {"/api/files", Endpoint::kPageApi},
      {"/api/", Endpoint::kPageApi},
      {"/v1/embeddings", Endpoint::kUnknownApi},
      {"/v1/", Endpoint::kUnknownApi},
      {"/v1", Endpoint::kPage},
      {"/", Endpoint::kPage},
      {"/assets/app.js", Endpoint::kPage},
      {"/models/m", Endpoint::kPage},
      {"/api", Endpoint::kPage},
      {"/chat/completions/", Endpoint::kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EndpointOf(c.path), c.endpoint);
    EXPECT_EQ(IsApiEndpoint(EndpointOf(c.path)), c.endpoint != Endpoint::kPage);
  }
  Routes routes;
  int called = 0;
  // The request below never sets a method, so this route has to accept an empty one as well.
  routes.Add({std::string(kAnyMethod)}, "/api/{path...}",
             HttpHandler([&](const httplib::Request&, httplib::Response&) { called = 1; }));
  routes.SetFallback([&](const httplib::Request&, httplib::Response&) { called = 2; });
  httplib::Request req;
  httplib::Response res;
  req.path = "/api/files";
  routes.Serve(req, res);
  EXPECT_EQ(called, 1);
  req.path = "/";
  routes.Serve(req, res);
  EXPECT_EQ(called, 2);
}

TEST(AccessPolicy, RefusesToExposeWithoutAToken) {
  AccessPolicy p;
  EXPECT_FALSE(StartupRefusal(p));
  p.host = "0.0.0.0";
  // Has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(StartupRefusal(p));
  EXPECT_NE(StartupRefusal(p)->find("QUIREVO_API_TOKEN"), std::string::npos);
  p.token = "t";
  EXPECT_FALSE(StartupRefusal(p));
}

// Without a token only the owner's account is served; with one, the token decides for everyone.
TEST(RefuseConnection, OnlyTheOwnerWithoutAToken) {
  using Kind = PeerAccount::Kind;
  struct Case {
    std::string token;
    PeerAccount account;
    std::string reply;   // "" when the connection may be served
    std::string reason;  // a part of the log line's explanation
  };
  const std::string not_owner = "forbidden: this server only answers its owner's account";
  const std::string unverified =
      "forbidden: the client's account could not be verified; set QUIREVO_API_TOKEN to let "
      "clients in with a token";
  // Remote peers are served even without a token; what is refused is another local account, uid 0
  // included, and an account that could not be determined. Any token in the policy lifts all of
  // these refusals.
  const Case cases[] = {
      {"", {Kind::kOwner, 1000, ""}, "", ""},
      {"", {Kind::kRemote, 0, ""}, "", ""},
      {"", {Kind::kOther, 65534, ""}, not_owner, "the client runs as uid 65534"},
      {"", {Kind::kOther, 0, ""}, not_owner, "the client runs as uid 0"},
      {"",
       {Kind::kUnknown, 0, "no socket table lists the client's socket"},
       unverified,
       "could not be verified (no socket table lists the client's socket); set QUIREVO_API_TOKEN"},
      {"t", {Kind::kOwner, 1000, ""}, "", ""},
      {"t", {Kind::kOther, 65534, ""}, "", ""},
      {"t", {Kind::kUnknown, 0, "why"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + "/" + std::to_string(static_cast<int>(c.account.kind)) + "/" +
                 std::to_string(c.account.uid));
    AccessPolicy p;
    p.token = c.token;
    auto refusal = RefuseConnection(p, c.account);
    ASSERT_EQ(refusal.has_value(), !c.reply.empty());
    if (!refusal) continue;
    // The client's reply is compared exactly, while the log reason is only searched for its key
    // part. The uid appears in the reason and not in the reply.
    EXPECT_EQ(refusal->reply, c.reply);
    EXPECT_NE(refusal->reason.find(c.reason), std::string::npos) << refusal->reason;
  }
}

// A refused connection's requests get 403 before any other check, in the form their client reads.
TEST(RefuseRequest, ARefusedConnectionGetsItsReplyEverywhere) {
  AccessPolicy p;
  const std::string why = "forbidden: this server only answers its owner's account";
  struct Case {
    std::string method;
    std::string path;
    std::string type;
    std::string body;
  };
  // API paths answer in JSON, with the text under "message", and page paths in plain text. OPTIONS
  // gets no exemption.
  const Case cases[] = {
      {"GET", "/v1/models", "application/json", R"("message":")" + why + R"(")"},
      {"OPTIONS", "/v1/chat/completions", "application/json", why},
      {"GET", "/", "text/plain", why},
      {"GET", "/assets/app.js", "text/plain", why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers.emplace("Host", "127.0.0.1:8880");
    httplib::Response res;
    ASSERT_TRUE(RefuseRequest(p, &why, req, res));
    EXPECT_EQ(res.status, 403);
    EXPECT_NE(res.get_header_value("Content-Type").find(c.type), std::string::npos);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    // The same request with a null refusal goes through, which shows that the 403 came from why
    // alone. A fresh response keeps the first call's status out of it.
    httplib::Response allowed;
    EXPECT_FALSE(RefuseRequest(p, nullptr, req, allowed));
  }
}

}  // namespace
}  // namespace quirevo
