// The HTTP server: routes, path cleaning, time-outs and a thread for every connection.
// Built once at start; serving runs on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "handler/http_reply.h"
#include "server/security.h"

namespace httplib {
class Server;
}

namespace quirevo {

struct Routes {
  HttpHandler chat;    // wrapped chat endpoint
  HttpHandler models;  // wrapped model list
  HttpHandler api;     // wrapped /api/ endpoints of the chat page
  HttpHandler unknown_api;  // wrapped JSON 404 for every other /v1/ path
  HttpHandler spa;     // static front end, every other path
};

struct ServerLimits {
  size_t max_body_bytes = 32 << 20;
  int read_timeout_s = 3600;
  int write_timeout_s = 3600;
  int keep_alive_timeout_s = 120;
};

// Builds a server that answers the four API paths exactly and everything else with the front end,
// refusing requests the access policy does not allow before their body is read.
std::unique_ptr<httplib::Server> BuildServer(Routes routes, const ServerLimits& limits,
                                             const AccessPolicy& policy);

// Raises the listen backlog of a bound socket.
void WidenBacklog(int listen_fd);

// Binds and serves until the listener fails. Returns the failure's text.
std::string ListenAndServe(httplib::Server& server, const std::string& host, const std::string& port);

}  // namespace quirevo
