// The middleware around every API handler: request log line, cross-origin headers, pre-flight
// answers, and a 500 answer for an exception that escapes the handler. Stateless.
#pragma once

#include "handler/http_reply.h"

namespace quirevo {

// Wraps an API handler.
HttpHandler corsMiddleware(HttpHandler next);

// Formats the client's address as "ip:port" ("[ip]:port" for IPv6).
std::string RemoteAddress(const httplib::Request& req);

}  // namespace quirevo
