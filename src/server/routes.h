// The server's one table of routes: which handler answers a request, chosen by its method and
// path, and which class of endpoint a path belongs to (the access checks and the form of errors
// follow the class). Routes is filled once at start and only read after: safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/http_reply.h"

namespace quirevo {

enum class Endpoint {
  kChat,        // /v1/chat/completions and /chat/completions
  kModels,      // /v1/models, /models and /v1/models/{id}
  kPageApi,     // the chat page's /api/ endpoints
  kMcp,         // /mcp: the Model Context Protocol for agents
  kUnknownApi,  // every other /v1/ path: a JSON 404, never the page
  kPage,        // the page's static files, every other path
};

// The endpoint for a cleaned request path.
Endpoint EndpointOf(std::string_view path);

// True for every endpoint of the JSON API (all but the page's files): the access token and the
// origin are checked there, and errors are JSON.
inline bool IsApiEndpoint(Endpoint endpoint) { return endpoint != Endpoint::kPage; }

// The values a request path gave its route's parameters, by name.
class PathParams {
 public:
  // The named parameter's value; "" when the route has no parameter of that name.
  [[nodiscard]] const std::string& Get(std::string_view name) const;
  void Set(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const PathParams&)>;

// A route's path: literal text with at most one parameter, "{name}" for one path segment (text
// without a slash) or "{name...}" for text that may hold slashes. A parameter never matches
// empty text. "/api/conversations/{id}/stop" matches "/api/conversations/c1/stop" with id "c1";
// "/v1/{path...}" matches every path under /v1/ but "/v1/" itself.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);

  // The parameters when the path matches, else nothing.
  [[nodiscard]] std::optional<PathParams> Match(std::string_view path) const;

 private:
  std::string prefix_;  // the whole pattern when it has no parameter
  std::string name_;    // "" when it has none
  std::string suffix_;
  bool spans_segments_ = false;
};

// A route's methods as the request names them ("GET", "HEAD", …); kAnyMethod matches every one.
inline constexpr std::string_view kAnyMethod = "*";

// An ordered list of routes. The first route whose method and path pattern both match answers
// a request; a request that no route matches goes to the fallback.
class Routes {
 public:
  void Add(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler);
  // A route whose handler takes no parameters.
  void Add(std::vector<std::string> methods, std::string_view pattern, HttpHandler handler);
  void SetFallback(HttpHandler handler);

  // Answers the request with its route's handler (the fallback when none matches, nothing when
  // there is no fallback either).
  void Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    PathPattern pattern;
    RouteHandler handler;
  };

  std::vector<Route> routes_;
  HttpHandler fallback_;
};

}  // namespace quirevo
