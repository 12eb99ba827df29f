/*
 * Reads the system clock and turns times into local RFC 3339 text, with each text function passing
 * its value down to Rfc3339LocalSeconds.
 */
#include "util/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace quirevo {

std::string Rfc3339LocalSeconds(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is written apart, so the divisions need a positive offset: -12600 gives '-', 3 and
  // 30, thus "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string Rfc3339Local(std::chrono::system_clock::time_point when) {
  // floor rounds down before 1970 too: half a second before the epoch becomes -1, where
  // duration_cast would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return Rfc3339LocalSeconds(secs);
}

std::string NowRfc3339() { return Rfc3339Local(std::chrono::system_clock::now()); }

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quirevo
