// `quirevo mcp`: the Model Context Protocol over standard input and output, for desktop agents
// that start their tools as processes. Newline-delimited JSON-RPC; logs go to standard error,
// never standard output. Runs the pipeline in this process on the same data directory as a
// running server (the store's locks are shared between processes). Blocking; used once.
#pragma once

namespace quirevo {

// Serves until standard input ends; returns the exit code (1 when the settings refuse to run).
int RunMcpStdio();

}  // namespace quirevo
