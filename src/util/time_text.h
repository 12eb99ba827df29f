// Local time as RFC 3339 text with whole seconds and the zone offset ("Z" for a zero offset).
#pragma once

#include <chrono>
#include <string>

namespace quirevo {

// Formats a point in time in the machine's local time zone.
std::string Rfc3339Local(std::chrono::system_clock::time_point when);

// Formats seconds since the Unix epoch in the local time zone.
std::string Rfc3339LocalSeconds(int64_t unix_seconds);

// The current local time as RFC 3339 text.
std::string NowRfc3339();

// Nanoseconds and seconds since the Unix epoch.
int64_t UnixNanos();
int64_t UnixSeconds();

}  // namespace quirevo
