// Small socket helpers of the relay benchmark: loopback listeners and connections, all
// non-blocking, and a monotonic clock in nanoseconds. Stateless.
#pragma once

#include <cstdint>
#include <string>

namespace relay_bench {

// Nanoseconds of the steady clock.
int64_t NowNs();

// Listens on 127.0.0.1 at a free port; returns the socket (-1 on failure) and sets port.
int ListenLoopback(int& port);

// Starts a non-blocking connection to 127.0.0.1:port; returns the socket or -1.
int ConnectLoopback(int port);

// Makes a socket non-blocking and sets TCP_NODELAY.
void PrepareSocket(int fd);

// Reads a decimal number that follows `key` in text (e.g. "events=" in "events=20"), or
// fallback when the key is absent.
int64_t NumberAfter(const std::string& text, const std::string& key, int64_t fallback);

}  // namespace relay_bench
