// The HTTP server: routes, path cleaning and the limits of the connection layer.
// Built once at start; serving runs on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "server/connection_server.h"
#include "server/routes.h"
#include "server/security.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace quirevo {

struct ServerLimits {
  size_t max_body_bytes = 32 << 20;
  size_t workers = 256;               // requests answered at once
  int header_timeout_s = 10;          // a request's header block
  int body_timeout_s = 60;            // a request's body
  int write_timeout_s = 60;           // a stalled write of an ordinary answer
  int stream_write_timeout_s = 3600;  // a stalled write of a streamed answer
  int keep_alive_timeout_s = 120;     // an idle connection between requests
};

// Builds a server that answers each path with its endpoint's handler (every one must be set),
// refusing requests the access policy does not allow before their body is read.
std::unique_ptr<ConnectionServer> BuildServer(Routes routes, const ServerLimits& limits,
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
