#include "server/middleware.h"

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
    Logf("[REQUEST] {} {} from {}", LogText(req.method), LogText(req.path), RemoteAddress(req));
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
      res.set_header("Access-Control-Allow-Headers",
                     "Content-Type, Authorization, X-Conversation-Id");
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      next(req, res);
    } catch (const std::exception& e) {
      Logf("[PANIC] {} {}: {}", LogText(req.method), LogText(req.path), e.what());
      PlainError(res, 500, R"({"error":true,"message":"internal server error"})");
    } catch (...) {
      Logf("[PANIC] {} {}: {}", LogText(req.method), LogText(req.path), "unknown exception");
      PlainError(res, 500, R"({"error":true,"message":"internal server error"})");
    }
  };
}

}  // namespace quirevo
