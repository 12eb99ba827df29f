// `quirevo index PATH...`: indexes files and folders through a running server's index_paths tool
// (at /mcp), so one indexing path serves the page, agents and the terminal. Shows a progress bar
// on a terminal and plain lines elsewhere, then what failed and why. Blocking; used once.
#pragma once

#include <string>
#include <vector>

namespace quirevo {

struct IndexOptions {
  std::vector<std::string> paths;  // absolute
  std::string server;              // base URL, e.g. http://127.0.0.1:8880
  std::string token;               // QUIREVO_API_TOKEN, sent as a bearer token when set
};

// Indexes and reports; returns the exit code: 0 when every file is indexed or unchanged, 1 when
// something failed or no server answered.
int RunIndex(const IndexOptions& options);

}  // namespace quirevo
