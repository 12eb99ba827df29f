/*
 * Sorts request paths into endpoint classes by plain string tests and sends each request to the
 * first route that fits. Adding a route splits its pattern into prefix, parameter name and suffix;
 * Serve checks the method, lets Match cut the parameter out of the path and passes it to the
 * handler. Nothing here locks, so Add and SetFallback must be done before Serve runs on other
 * threads.
 */
#include "server/routes.h"

#include <algorithm>

namespace quirevo {

Endpoint EndpointOf(std::string_view path) {
  if (path == "/v1/chat/completions" || path == "/chat/completions") return Endpoint::kChat;
  if (path == "/v1/models" || path == "/models" || path.starts_with("/v1/models/")) {
    return Endpoint::kModels;
  }
  if (path.starts_with("/api/")) return Endpoint::kPageApi;
  if (path == "/mcp") return Endpoint::kMcp;
  // Has to follow the chat and models tests, whose paths also begin with /v1/.
  if (path.starts_with("/v1/")) return Endpoint::kUnknownApi;
  return Endpoint::kPage;
}

const std::string& PathParams::Get(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return kNone;
}

void PathParams::Set(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

PathPattern::PathPattern(std::string_view pattern) {
  size_t open = pattern.find('{');
  size_t close = pattern.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    prefix_ = pattern;
    return;
  }
  prefix_ = pattern.substr(0, open);
  name_ = pattern.substr(open + 1, close - open - 1);
  suffix_ = pattern.substr(close + 1);
  if (name_.ends_with("...")) {
    name_.resize(name_.size() - 3);
    spans_segments_ = true;
  }
}

std::optional<PathParams> PathPattern::Match(std::string_view path) const {
  if (name_.empty()) {
    if (path != prefix_) return std::nullopt;
    return PathParams{};
  }
  // With <= the parameter cannot be empty and prefix and suffix cannot share characters: for
  // "/a/{x}/b" the path "/a/b" passes both text tests, but its 4 bytes are not more than 3 + 2.
  if (path.size() <= prefix_.size() + suffix_.size() || !path.starts_with(prefix_) ||
      !path.ends_with(suffix_)) {
    return std::nullopt;
  }
  std::string_view value =
      path.substr(prefix_.size(), path.size() - prefix_.size() - suffix_.size());
  if (!spans_segments_ && value.find('/') != std::string_view::npos) return std::nullopt;
  PathParams params;
  params.Set(name_, std::string(value));
  return params;
}

void Routes::Add(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler) {
  routes_.push_back(Route{std::move(methods), PathPattern(pattern), std::move(handler)});
}

void Routes::Add(std::vector<std::string> methods, std::string_view pattern, HttpHandler handler) {
  Add(std::move(methods), pattern,
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                     const PathParams&) { handler(req, res); });
}

void Routes::SetFallback(HttpHandler handler) { fallback_ = std::move(handler); }

void Routes::Serve(const httplib::Request& req, httplib::Response& res) const {
  for (const Route& route : routes_) {
    bool method = std::ranges::any_of(
        route.methods, [&](const std::string& m) { return m == kAnyMethod || m == req.method; });
    // A wrong method does not end the search, as a later route may hold the same path for another
    // method.
    if (!method) continue;
    if (auto params = route.pattern.Match(req.path)) {
      route.handler(req, res, *params);
      return;
    }
  }
  if (fallback_) fallback_(req, res);
}

}  // namespace quirevo
