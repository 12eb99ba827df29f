// Whether a file's stored records still belong to its registry entry. The records are written
// before the entry, so a process killed in between (or a file put back to its registered state
// after a crash) can leave an entry beside records of another text; such a file is indexed
// again instead of being answered from records that do not match it.
#pragma once

#include <string>

#include "model/store_records.h"
#include "store/storage_paths.h"

namespace quirevo {

// True when chunks.json reads, names the file, holds entry.ChunkCount records, and its first
// and last records' fingerprints match the file's text (its source copy for documents).
bool RecordsBelongToEntry(const DataPaths& paths, const std::string& path, const FileEntry& entry);

}  // namespace quirevo
