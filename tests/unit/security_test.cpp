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

  for (std::string h :
       {"localhost", "LOCALHOST:8880", "127.0.0.1:8880", "[::1]:8880", "quirevo.lan:1"}) {
    EXPECT_TRUE(HostAllowed(p, h)) << h;
  }
  for (std::string h : {"evil.example", "127.0.0.1.evil.example:8880", "", "[::2]"}) {
    EXPECT_FALSE(HostAllowed(p, h)) << h;
  }

  for (std::string o : {"http://localhost:8880", "http://127.0.0.1:8880", "http://[::1]:8880",
                        "https://app.example"}) {
    EXPECT_TRUE(OriginAllowed(p, o)) << o;
  }
  for (std::string o :
       {"http://localhost:9999", "https://evil.example", "null", "http://localhost:8880.evil"}) {
    EXPECT_FALSE(OriginAllowed(p, o)) << o;
  }
  AccessPolicy open = p;
  open.any_origin = true;
  EXPECT_TRUE(OriginAllowed(open, "https://evil.example"));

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
  routes.page_api = [&](const httplib::Request&, httplib::Response&) { called = 1; };
  routes.page = [&](const httplib::Request&, httplib::Response&) { called = 2; };
  httplib::Request req;
  httplib::Response res;
  routes.For(Endpoint::kPageApi)(req, res);
  EXPECT_EQ(called, 1);
  routes.For(Endpoint::kPage)(req, res);
  EXPECT_EQ(called, 2);
}

TEST(AccessPolicy, RefusesToExposeWithoutAToken) {
  AccessPolicy p;
  EXPECT_FALSE(StartupRefusal(p));
  p.host = "0.0.0.0";
  ASSERT_TRUE(StartupRefusal(p));
  EXPECT_NE(StartupRefusal(p)->find("QUIREVO_API_TOKEN"), std::string::npos);
  p.token = "t";
  EXPECT_FALSE(StartupRefusal(p));
}

}  // namespace
}  // namespace quirevo
