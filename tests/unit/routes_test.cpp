// The route table's own rules: how a pattern's parameter matches a path, and which route of
// several answers a request.
#include "server/routes.h"

#include <gtest/gtest.h>

namespace quirevo {
namespace {

// A plain {id} takes exactly one non-empty segment, so "a/b" and an empty tail both fail. {id...}
// may span slashes but still needs at least one character. Text after the parameter must match to
// the end: "{id...}/stop" on "a/b/stop" leaves "a/b", while "c1/stops" fails.
TEST(PathPattern, MatchesItsParameterAndNothingElse) {
  struct Case {
    std::string pattern;
    std::string path;
    std::optional<std::string> id;  // nothing: no match
  };
  const Case cases[] = {
      {"/api/files", "/api/files", ""},
      {"/api/files", "/api/files/", std::nullopt},
      {"/api/conversations/{id}", "/api/conversations/c1", "c1"},
      {"/api/conversations/{id}", "/api/conversations/a/b", std::nullopt},
      {"/api/conversations/{id}", "/api/conversations/", std::nullopt},
      {"/api/conversations/{id}/stop", "/api/conversations/c1/stop", "c1"},
      {"/api/conversations/{id}/stop", "/api/conversations/stop", std::nullopt},
      {"/api/conversations/{id}/stop", "/api/conversations/c1/stops", std::nullopt},
      {"/api/conversations/{id...}/stop", "/api/conversations/a/b/stop", "a/b"},
      {"/api/conversations/{id...}/", "/api/conversations/c1/", "c1"},
      {"/api/conversations/{id...}/", "/api/conversations/", std::nullopt},
      {"/v1/{id...}", "/v1/a/b/c", "a/b/c"},
      {"/v1/{id...}", "/v1/", std::nullopt},
      {"/v1/{id...}", "/v1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    auto params = PathPattern(c.pattern).Match(c.path);
    // Stops the test on a mismatch, which keeps *c.id below from being read when no match was
    // expected. A pattern without a parameter still matches, and Get("id") then gives "".
    ASSERT_EQ(params.has_value(), c.id.has_value());
    if (params) {
      EXPECT_EQ(params->Get("id"), *c.id);
    }
  }
}

TEST(Routes, FirstRouteMatchingMethodAndPathAnswers) {
  Routes routes;
  std::string served;
  // Each handler copies its name, since the parameter is gone once this lambda returns, but writes
  // to the shared served by reference.
  auto answer = [&](std::string name) {
    return [&served, name](const httplib::Request&, httplib::Response&, const PathParams& p) {
      served = name + ":" + p.Get("id");
    };
  };
  routes.Add({"GET", "HEAD"}, "/api/conversations/{id}/answer", answer("read"));
  routes.Add({"POST"}, "/api/conversations/{id}/stop", answer("stop"));
  // Must follow the "read" route: added first, it would take GET and HEAD too. Here it gets only
  // the methods left over, such as DELETE.
  routes.Add({std::string(kAnyMethod)}, "/api/conversations/{id}/answer", answer("refuse"));
  // GET on c1/stop skips the POST-only route and lands here with id "c1/stop"; PUT finds no route
  // and falls back.
  routes.Add({"GET"}, "/api/conversations/{id...}", answer("files"));
  routes.SetFallback([&](const httplib::Request&, httplib::Response&) { served = "fallback"; });
  struct Case {
    std::string method;
    std::string path;
    std::string served;
  };
  const Case cases[] = {
      {"GET", "/api/conversations/c1/answer", "read:c1"},
      {"HEAD", "/api/conversations/c1/answer", "read:c1"},
      {"DELETE", "/api/conversations/c1/answer", "refuse:c1"},
      {"POST", "/api/conversations/c1/stop", "stop:c1"},
      {"GET", "/api/conversations/c1/stop", "files:c1/stop"},
      {"PUT", "/api/conversations/c1/stop", "fallback"},
      {"GET", "/elsewhere", "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    httplib::Response res;
    // Without this, a request that reached no handler could pass on the previous case's result.
    served.clear();
    routes.Serve(req, res);
    EXPECT_EQ(served, c.served);
  }
}

}  // namespace
}  // namespace quirevo
