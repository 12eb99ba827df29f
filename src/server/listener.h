// Opens the server's listening socket. The socket is exclusive: a second server on the same
// address fails to bind instead of sharing (and splitting) the traffic.
#pragma once

#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace quirevo {

// Binds host:port and listens with the system's largest backlog. Returns the non-blocking
// descriptor, or an error worded like "listen tcp HOST:PORT: bind: address already in use".
Result<UniqueFd> OpenListener(const std::string& host, const std::string& port);

}  // namespace quirevo
