// The command line beside the server: `quirevo` alone starts the server; `quirevo ask`, `--help`
// and `--version` answer in the terminal and exit. Exit codes: 0 done, 1 failed, 2 misused.
// Reads the environment and the working directory; called once, from main, before anything
// else starts.
#pragma once

#include <optional>

namespace quirevo {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the command the arguments name and returns its exit code, or nothing when the arguments
// ask for the server (no arguments).
std::optional<int> RunCommandLine(int argc, const char* const* argv);

}  // namespace quirevo
