// The middleware around every API handler: request log line, cross-origin headers, pre-flight
// answers, and a 500 answer for an exception that escapes the handler. Stateless.
#pragma once

#include "handler/http_reply.h"
#include "server/security.h"

namespace quirevo {

// Wraps an API handler. Requests from a page's origin (already allowed by the access policy)
// get that origin echoed in the cross-origin headers.
HttpHandler corsMiddleware(HttpHandler next, const AccessPolicy& policy);

// Formats the client's address as "ip:port" ("[ip]:port" for IPv6).
std::string RemoteAddress(const httplib::Request& req);

}  // namespace quirevo
