/*
 * Wraps handlers so that a request is logged, given its cross-origin headers, then either answered
 * as a pre-flight or passed on. The plain-handler overload adapts its handler and delegates to the
 * route overload, which holds all the logic. A thread-local flag, set once the request line is
 * logged, carries that fact to whoever calls the taking function afterwards on the same thread.
 */
#include "server/middleware.h"

#include <utility>

#include "handler/api_error.h"
#include "server/routes.h"
#include "util/log.h"

namespace quirevo {

namespace {

// A connection's requests run one after the other on its thread, so a per-thread flag follows
// one request from its first log line to the server's closing log call.
thread_local bool t_request_logged = false;

}  // namespace

void NoteRequestLogged() { t_request_logged = true; }

// Reads and clears in one step, so a second call for the same request returns false; without the
// call, the flag would carry over to the thread's next request.
bool TakeRequestLogged() { return std::exchange(t_request_logged, false); }

std::string AddressText(const std::string& ip, int port) {
  // Brackets keep the address's colons apart from the port's: "::1" with 8880 gives "[::1]:8880".
  std::string text = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return text + ":" + std::to_string(port);
}

std::string RemoteAddress(const httplib::Request& req) {
  return AddressText(req.remote_addr, req.remote_port);
}

HttpHandler corsMiddleware(HttpHandler next, const AccessPolicy& policy) {
  RouteHandler wrapped = corsMiddleware(
      RouteHandler([next = std::move(next)](const httplib::Request& req, httplib::Response& res,
                                            const PathParams&) { next(req, res); }),
      policy);
  return [wrapped = std::move(wrapped)](const httplib::Request& req, httplib::Response& res) {
    wrapped(req, res, PathParams{});
  };
}

RouteHandler corsMiddleware(RouteHandler next, const AccessPolicy& policy) {
  // The flag is copied out of the policy, so the returned handler holds no reference to it.
  return [next = std::move(next), any_origin = policy.any_origin](
             const httplib::Request& req, httplib::Response& res, const PathParams& params) {
    Logf("[REQUEST] {} {} from {}", LogText(req.method), LogText(req.path), RemoteAddress(req));
    NoteRequestLogged();
    try {
      std::string origin = req.get_header_value("Origin");
      if (any_origin) {
        res.set_header("Access-Control-Allow-Origin", "*");
      } else if (!origin.empty()) {
        res.set_header("Access-Control-Allow-Origin", origin);
      }
      // Set even without an Origin header, so that a cache does not reuse one origin's answer for
      // another.
      res.set_header("Vary", "Origin");
      if (EndpointOf(req.path) == Endpoint::kMcp) {
        // The protocol's own headers, and DELETE to end a session.
        res.set_header("Access-Control-Expose-Headers", "Mcp-Session-Id");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "Content-Type, Authorization, Accept, Mcp-Session-Id, "
                       "MCP-Protocol-Version, Last-Event-ID");
      } else {
        res.set_header("Access-Control-Expose-Headers", "X-Quirevo-Sources, X-Quirevo-Notices");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "Content-Type, Authorization, X-Conversation-Id");
      }
      // Pre-flights end here with the headers set above; the wrapped handler never sees OPTIONS.
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      next(req, res, params);
    } catch (const std::exception& e) {
      // The exception's text goes to the log only; the client gets a fixed message.
      Logf("[PANIC] {} {}: {}", LogText(req.method), LogText(req.path), e.what());
      ErrorReply(res, 500, "internal server error");
    } catch (...) {
      Logf("[PANIC] {} {}: {}", LogText(req.method), LogText(req.path), "unknown exception");
      ErrorReply(res, 500, "internal server error");
    }
  };
}

}  // namespace quirevo
