// Clean-up at start of what a process killed in the middle of a write or an indexing left in
// the data directory: temporary files of stored-file writes and lock files of dead holders.
#pragma once

#include <cstddef>
#include <string>

namespace quirevo {

struct Leftovers {
  size_t temp_files = 0;
  size_t lock_files = 0;
};

// Removes, below data_dir, temporary files ("<name>.tmp-<pid>-<n>") whose process no longer
// runs, and lock files in the locks folder that no live process holds. Files of processes that
// still run (another server on the same data directory) are left alone. Never fails; a missing
// data directory has nothing to clean.
Leftovers RemoveLeftovers(const std::string& data_dir);

}  // namespace quirevo
