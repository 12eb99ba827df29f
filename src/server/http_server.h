// The HTTP server: routes, path cleaning and the limits of the connection layer.
// Built once at start; serving runs on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "server/connection_server.h"
#include "server/routes.h"
#include "server/security.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace quirevo {

// The connection layer's limits as the settings give them.
[[nodiscard]] ConnectionLimits ConnectionLimitsFrom(const Config& config);

// Builds a server that answers each request with its route's handler (server/routes.h),
// refusing requests the access policy does not allow before their body is read.
std::unique_ptr<ConnectionServer> BuildServer(Routes routes, const ConnectionLimits& limits,
                                              const AccessPolicy& policy);

// Binds host:port exclusively (port "0": a port the system picks) and returns the listening
// descriptor, or the failure's text as the error, e.g.
// "listen tcp 127.0.0.1:8880: bind: address already in use".
Result<UniqueFd> OpenServerSocket(const std::string& host, const std::string& port);

// The port a bound socket listens on, or -1.
int BoundPort(int listener);

// Serves on the listening descriptor until serving fails; closes it and returns the failure's
// text.
std::string Serve(ConnectionServer& server, UniqueFd listener);

}  // namespace quirevo
