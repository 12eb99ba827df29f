// The process-wide logger: one line per event on standard error, each line prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Thread-safe; lines never interleave. Every
// line is kept to one line (control characters and invisible format characters escaped) and to
// kLogLineBytes; a line repeated at once is written once, followed by how often it was skipped.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quirevo {

inline constexpr size_t kLogTextBytes = 200;   // one piece of text a client or model sent
inline constexpr size_t kLogLineBytes = 4096;  // a whole line

// Prepares text that came from outside (a path, a conversation id, a query) for a log line:
// control characters escaped as \n, \r, \t or \xNN, bytes that are not UTF-8 as \xNN, and the
// characters that steer or hide text without showing themselves (C1 controls, format and bidi
// controls such as U+202E, U+200E, U+2066..U+2069, U+FEFF, and the line and paragraph
// separators) as \uNNNN or \UNNNNNNNN; anything past max_bytes is cut at a character boundary
// and replaced by "…". Every line LogLine writes passes through it whole.
std::string LogText(std::string_view text, size_t max_bytes = kLogTextBytes);

// Writes one log line, with the registered secrets (util/redact.h) hidden.
void LogLine(std::string_view message);

// Formats and writes one log line.
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Detail lines (per chunk, per match) go to standard error only at the debug level, which
// LOG_LEVEL=debug turns on; the default info level keeps a large question's log to a few lines
// per file. Observers see them at every level.
void SetDebugLogging(bool on);

// True when a debug line would go anywhere; Debugf formats nothing otherwise.
bool DebugLogWanted();

// Writes one debug line.
void LogDebugLine(std::string_view message);

// Formats and writes one debug line.
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugLogWanted()) LogDebugLine(fmt::format(f, std::forward<Args>(args)...));
}

// Lets tests see every line written after this call (without the time prefix). Returns a handle
// for RemoveLogObserver. Observers run under the logger's lock and must not log themselves.
using LogObserver = std::function<void(std::string_view)>;
int AddLogObserver(LogObserver observer);
void RemoveLogObserver(int handle);

}  // namespace quirevo
