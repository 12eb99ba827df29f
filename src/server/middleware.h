// The middleware around every API handler: request log line, cross-origin headers, pre-flight
// answers, and a 500 answer for an exception that escapes the handler. Stateless apart from a
// per-thread note that the request on that thread was logged.
#pragma once

#include "handler/http_reply.h"
#include "server/routes.h"
#include "server/security.h"

namespace quirevo {

// Wraps an API handler. Requests from a page's origin (already allowed by the access policy)
// get that origin echoed in the cross-origin headers.
HttpHandler corsMiddleware(HttpHandler next, const AccessPolicy& policy);
// The same for a route's handler, which is given its path's parameters.
RouteHandler corsMiddleware(RouteHandler next, const AccessPolicy& policy);

// Notes that the request being served on this thread has its log line; every log line that
// names a request calls it, so the server's closing log writes one line for the rest.
void NoteRequestLogged();

// Returns whether the request served on this thread was logged, and forgets it for the next.
bool TakeRequestLogged();

// Formats an address as "ip:port" ("[ip]:port" for IPv6).
std::string AddressText(const std::string& ip, int port);

// Formats the client's address as "ip:port" ("[ip]:port" for IPv6).
std::string RemoteAddress(const httplib::Request& req);

}  // namespace quirevo
