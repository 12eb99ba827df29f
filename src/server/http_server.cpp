#include "server/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "server/listener.h"
#include "server/middleware.h"
#include "server/process_limits.h"
#include "util/log.h"
#include "util/path.h"

namespace quirevo {
namespace {

// Cleans a request path the way a router does before dispatch; a trailing slash is kept.
std::string CleanRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Methods whose body the library reads before it calls a route's handler.
const std::set<std::string> kBodyMethods = {"POST", "PUT", "PATCH", "DELETE"};

}  // namespace

ConnectionLimits ConnectionLimitsFrom(const Config& config) {
  ConnectionLimits limits;
  limits.workers = static_cast<size_t>(config.ConnectionWorkers);
  limits.max_body_bytes = static_cast<uint64_t>(config.MaxBodyBytes);
  limits.header_timeout = config.HeaderTimeout;
  limits.keep_alive_timeout = config.KeepAliveTimeout;
  limits.stream.body = config.BodyTimeout;
  limits.stream.write = config.WriteTimeout;
  limits.stream.stream = config.StreamWriteTimeout;
  limits.max_requests_per_connection = static_cast<size_t>(config.MaxRequestsPerConnection);
  return limits;
}

std::unique_ptr<ConnectionServer> BuildServer(Routes routes, const ConnectionLimits& limits,
                                              const AccessPolicy& policy) {
  auto server = std::make_unique<ConnectionServer>(limits);
  // The library only writes these into the Keep-Alive header; the connection layer enforces them.
  server->set_keep_alive_timeout(limits.keep_alive_timeout.count());
  server->set_keep_alive_max_count(limits.max_requests_per_connection);
  server->set_payload_max_length(limits.max_body_bytes);

  // Every connection's account is checked once, before its first request is answered.
  server->set_connection_check([policy](const PeerAddress& peer) -> std::optional<std::string> {
    auto refusal = RefuseConnection(policy, IdentifyPeer(peer));
    if (!refusal) return std::nullopt;
    Logf("[DENIED] connection from {}: {}", AddressText(peer.remote_ip, peer.remote_port),
         refusal->reason);
    return refusal->reply;
  });

  auto dispatch = [routes = std::make_shared<const Routes>(std::move(routes))](
                      const httplib::Request& req, httplib::Response& res) {
    routes->Serve(req, res);
  };
  server->set_pre_routing_handler(
      [policy, dispatch](const httplib::Request& req, httplib::Response& res) {
        // Byte ranges are handled by the front-end handler alone; the library would otherwise cut
        // every response body, API answers included, without checking the range.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::string clean = CleanRequestPath(req.path);
        if (clean != req.path) {
          std::string location = clean;
          size_t q = req.target.find('?');
          if (q != std::string::npos) location += req.target.substr(q);
          res.set_redirect(location, 301);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (RefuseRequest(policy, ConnectionServer::CurrentRefusal(), req, res)) {
          Logf("[DENIED] {} {} from {}: {}", LogText(req.method), LogText(req.path),
               RemoteAddress(req), res.status);
          NoteRequestLogged();
          return httplib::Server::HandlerResponse::Handled;
        }
        // Requests without a body to read are dispatched here, unusual methods (TRACE, CONNECT)
        // too: their handlers answer them by their own rules (the model list, or 405). The
        // library's routes match each path with a recursive regular expression whose stack grows
        // with the path (4 MiB for an 8 KB path); they are left to the methods that need the
        // library to read the body first.
        if (!kBodyMethods.contains(req.method)) {
          dispatch(req, res);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // Requests that never reach a handler's log line (redirects, static files, malformed requests
  // the library answers itself) are logged when their answer has been written.
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (TakeRequestLogged()) return;
    // A request the library could not parse has no address or path of its own yet.
    Logf("[HTTP] {} {} from {}: {}", req.method.empty() ? "-" : LogText(req.method),
         LogText(req.path.empty() ? req.target : req.path),
         req.remote_addr.empty() ? "-" : RemoteAddress(req), res.status);
  });

  server->Post(".*", dispatch);
  server->Put(".*", dispatch);
  server->Patch(".*", dispatch);
  server->Delete(".*", dispatch);
  return server;
}

Result<UniqueFd> OpenServerSocket(const std::string& host, const std::string& port) {
  int port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size() || port_number < 0 ||
      port_number > 65535) {
    return Fail("listen tcp " + host + ":" + port + ": unknown port");
  }
  return OpenListener(host, port);
}

int BoundPort(int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

std::string Serve(ConnectionServer& server, UniqueFd listener) {
  PrepareProcessForServing();
  return server.Serve(listener.get());
}

}  // namespace quirevo
