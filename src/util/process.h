// Child processes started directly (no shell), with arguments as a list. Safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quirevo {

struct ProcessOutput {
  int exit_status = 0;           // exit code, or 128 + signal number when killed by a signal
  std::string stdout_text;       // what the child wrote to standard output (up to the limit)
  std::string stderr_text;       // the last 64 KiB the child wrote to standard error
  bool timed_out = false;        // the time limit ran out and the child's group was killed
  bool output_exceeded = false;  // standard output passed its limit and the group was killed
};

// Bounds on one child. A child that runs past its time or writes more than max_stdout bytes has
// its whole process group killed (SIGTERM, then SIGKILL after a short grace), so helpers it
// started end with it and no worker waits on it forever.
struct ProcessLimits {
  std::chrono::milliseconds timeout{0};  // zero: no time limit
  size_t max_stdout = static_cast<size_t>(-1);
  // Called with each complete line of standard error (without its line feed) as it arrives, on
  // the calling thread; lines longer than 4 KiB are cut.
  std::function<void(std::string_view)> on_stderr_line;
};

// Runs argv[0] (looked up on the search path when it has no slash) in a process group of its own,
// with the process's environment plus extra_env ("NAME=value", later entries win; a bare "NAME"
// removes the variable), reads standard
// output and standard error while it runs, and waits for it to end. Fails only when it cannot be
// started; a child stopped by the limits is reported in the output's flags.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {},
                                 const ProcessLimits& limits = {});

// Starts argv[0] without waiting for it; the child is reaped in the background.
Status StartDetached(const std::vector<std::string>& argv);

// Finds a program on the search path; returns an empty string when it is not there.
std::string FindOnPath(const std::string& name);

// Returns the path of the running executable, or an empty string.
std::string ExecutablePath();

}  // namespace quirevo
