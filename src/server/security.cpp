/*
 * Loads the access settings from the environment into an AccessPolicy and applies them at three
 * levels: whether the server may start, whether a connection may be served and whether a single
 * request may go on. RefuseRequest runs its checks in a fixed order (connection, Host, Origin,
 * token, body type), and the first that fails writes the answer. Page files leave that chain after
 * the Host check, so Origin and token concern the API endpoints alone.
 */
#include "server/security.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "handler/api_error.h"
#include "server/routes.h"
#include "util/text.h"

namespace quirevo {
namespace {

// An unset variable gives an empty list, and blank items are dropped: "a, ,b" gives "a" and "b".
std::vector<std::string> CommaList(const char* name) {
  std::vector<std::string> out;
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start
  if (v == nullptr) return out;
  for (std::string_view part : Split(v, ',')) {
    std::string_view item = TrimSpace(part);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// The host part of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
std::string HostName(const std::string& header) {
  std::string h = ToLower(header);
  // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8880" gives
  // "[::1]", where a cut at the first colon would leave "[".
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  size_t colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// API clients parse the JSON error body; a browser asking for a page reads plain text.
void Refuse(httplib::Response& res, const httplib::Request& req, int status,
            std::string_view message) {
  if (IsApiEndpoint(EndpointOf(req.path))) {
    ErrorReply(res, status, message);
  } else {
    PlainError(res, status, message);
  }
}

}  // namespace

AccessPolicy LoadAccessPolicy(const std::string& port) {
  AccessPolicy p;
  p.port = port;
  // The settings are read at start, before any other thread runs.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* host = std::getenv("HOST"); host != nullptr && *host != '\0') p.host = host;
  p.extra_hosts = CommaList("ALLOWED_HOSTS");
  // HostName lowers the header and drops its port, so an entry matches when it is lower-case and
  // written without a port.
  for (auto& h : p.extra_hosts) h = ToLower(h);
  for (const std::string& o : CommaList("ALLOWED_ORIGINS")) {
    if (o == "*")
      p.any_origin = true;
    else
      p.extra_origins.push_back(o);
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* token = std::getenv("QUIREVO_API_TOKEN"); token != nullptr) p.token = token;
  return p;
}

bool IsLoopbackAddress(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

std::optional<std::string> StartupRefusal(const AccessPolicy& policy) {
  if (IsLoopbackAddress(policy.host) || !policy.token.empty()) return std::nullopt;
  return "HOST=" + policy.host +
         " would let other computers use this server; set QUIREVO_API_TOKEN to require a token "
         "(or leave HOST unset to listen on 127.0.0.1 only)";
}

bool HostAllowed(const AccessPolicy& policy, const std::string& host_header) {
  // Beyond loopback the server can be reached under names it does not know; StartupRefusal asks
  // for a token in that case.
  if (!IsLoopbackAddress(policy.host)) return true;
  std::string name = HostName(host_header);
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  for (const auto& extra : policy.extra_hosts) {
    if (name == extra) return true;
  }
  return false;
}

bool OriginAllowed(const AccessPolicy& policy, const std::string& origin) {
  if (policy.any_origin) return true;
  for (const char* own : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
    if (origin == own + policy.port) return true;
  }
  for (const auto& extra : policy.extra_origins) {
    if (origin == extra) return true;
  }
  return false;
}

bool TokenAccepted(const AccessPolicy& policy, const std::string& authorization) {
  if (policy.token.empty()) return true;
  const std::string expected = "Bearer " + policy.token;
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the lengths must be equal
  // first.
  if (authorization.size() != expected.size()) return false;
  return CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

std::optional<ConnectionRefusal> RefuseConnection(const AccessPolicy& policy,
                                                  const PeerAccount& account) {
  using Kind = PeerAccount::Kind;
  if (account.kind == Kind::kRemote || account.kind == Kind::kOwner) return std::nullopt;
  if (!policy.token.empty()) return std::nullopt;
  // The uid goes into the log reason and not into the reply the client sees.
  if (account.kind == Kind::kOther) {
    return ConnectionRefusal{
        "forbidden: this server only answers its owner's account",
        fmt::format("the client runs as uid {}, not as this server's account; set "
                    "QUIREVO_API_TOKEN to let other accounts in with a token",
                    account.uid)};
  }
  return ConnectionRefusal{
      "forbidden: the client's account could not be verified; set QUIREVO_API_TOKEN to let "
      "clients in with a token",
      "the client's account could not be verified (" + account.why +
          "); set QUIREVO_API_TOKEN to let clients in with a token"};
}

bool RefuseRequest(const AccessPolicy& policy, const std::string* connection_refusal,
                   const httplib::Request& req, httplib::Response& res) {
  if (connection_refusal != nullptr) {
    Refuse(res, req, 403, *connection_refusal);
    return true;
  }
  // Stands before the page exit below, so page files are also refused under an unknown host name.
  if (!HostAllowed(policy, req.get_header_value("Host"))) {
    Refuse(res, req, 403, "forbidden: unknown host (see ALLOWED_HOSTS)");
    return true;
  }
  Endpoint endpoint = EndpointOf(req.path);
  if (!IsApiEndpoint(endpoint)) return false;
  std::string origin = req.get_header_value("Origin");
  // Clients other than browsers usually send no Origin; they pass here and still meet the token
  // check.
  if (!origin.empty() && !OriginAllowed(policy, origin)) {
    ErrorReply(res, 403, "forbidden: origin not allowed (see ALLOWED_ORIGINS)");
    return true;
  }
  if (req.method == "OPTIONS") return false;  // pre-flight requests carry no credentials
  if (!TokenAccepted(policy, req.get_header_value("Authorization"))) {
    res.set_header("WWW-Authenticate", "Bearer");
    ErrorReply(res, 401, "missing or invalid access token", "unauthorized");
    return true;
  }
  // A browser sends a cross-site POST of a form or plain text without a pre-flight request, but
  // has to ask first for application/json.
  if ((endpoint == Endpoint::kChat || endpoint == Endpoint::kMcp) && req.method == "POST") {
    std::string type = ToLower(req.get_header_value("Content-Type"));
    // Parameters are cut off, so "application/json; charset=utf-8" passes. The view points into
    // type, which must outlive it.
    std::string_view media = TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media != "application/json") {
      ErrorReply(res, 415, "unsupported media type: send the body as application/json");
      return true;
    }
  }
  return false;
}

}  // namespace quirevo
