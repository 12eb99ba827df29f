// The process-wide logger: one line per event on standard error, each line prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Thread-safe; lines never interleave.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quirevo {

// Writes one log line, with the registered secrets (util/redact.h) hidden.
void LogLine(std::string_view message);

// Formats and writes one log line.
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Lets tests see every line written after this call (without the time prefix). Returns a handle
// for RemoveLogObserver. Observers run under the logger's lock and must not log themselves.
using LogObserver = std::function<void(std::string_view)>;
int AddLogObserver(LogObserver observer);
void RemoveLogObserver(int handle);

}  // namespace quirevo
