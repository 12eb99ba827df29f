// Child processes started directly (no shell), with arguments as a list. Safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace quirevo {

struct ProcessOutput {
  int exit_status = 0;      // exit code, or 128 + signal number when killed by a signal
  std::string stdout_text;  // everything the child wrote to standard output
  std::string stderr_text;  // the last 64 KiB the child wrote to standard error
};

// Runs argv[0] (looked up on the search path when it has no slash) with the process's
// environment plus extra_env ("NAME=value", later entries win), reads standard output and
// standard error while it runs, and waits for it to end. Fails only when it cannot be started.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {});

// Starts argv[0] without waiting for it; the child is reaped in the background.
Status StartDetached(const std::vector<std::string>& argv);

// Finds a program on the search path; returns an empty string when it is not there.
std::string FindOnPath(const std::string& name);

// Returns the path of the running executable, or an empty string.
std::string ExecutablePath();

}  // namespace quirevo
