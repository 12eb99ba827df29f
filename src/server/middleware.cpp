#include "server/middleware.h"

#include "handler/api_error.h"
#include "util/log.h"

namespace quirevo {

std::string RemoteAddress(const httplib::Request& req) {
  std::string ip = req.remote_addr;
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(req.remote_port);
}

HttpHandler corsMiddleware(HttpHandler next, const AccessPolicy& policy) {
  return [next = std::move(next), any_origin = policy.any_origin](const httplib::Request& req,
                                                                  httplib::Response& res) {
    Logf("[REQUEST] {} {} from {}", req.method, req.path, RemoteAddress(req));
    try {
      std::string origin = req.get_header_value("Origin");
      if (any_origin) {
        res.set_header("Access-Control-Allow-Origin", "*");
      } else if (!origin.empty()) {
        res.set_header("Access-Control-Allow-Origin", origin);
      }
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Expose-Headers", "X-Quirevo-Sources");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Conversation-Id");
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      next(req, res);
    } catch (const std::exception& e) {
      Logf("[PANIC] {} {}: {}", req.method, req.path, e.what());
      ErrorReply(res, 500, "internal server error");
    } catch (...) {
      Logf("[PANIC] {} {}: {}", req.method, req.path, "unknown exception");
      ErrorReply(res, 500, "internal server error");
    }
  };
}

}  // namespace quirevo
