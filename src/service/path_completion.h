// Completion of a path being typed after "@": the entries of the one folder the typed text
// names, whose names begin with the typed rest. Reads the file system only; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quirevo {

struct PathEntry {
  std::string name;
  bool is_folder = false;
  int64_t size = 0;  // bytes; 0 for folders
};

struct PathCompletion {
  std::string folder;              // the listed folder, absolute and cleaned
  std::vector<PathEntry> entries;  // folders first, then files, each by name
  bool truncated = false;          // more entries matched than were returned
};

// Lists the folder named by the text up to its last "/" (or "\"), relative to the working
// directory when not absolute ("~/" is the home folder), keeping the entries whose names begin with
// the text after it (letter case ignored). Names beginning with "." are left out unless `hidden` is
// set or the typed name itself begins with ".". Entries that are neither folders nor regular files
// (after following links) are left out. Fails with "no such folder {}" or "list {}: {cause}".
Result<PathCompletion> CompletePath(std::string_view prefix, bool hidden, size_t limit);

}  // namespace quirevo
