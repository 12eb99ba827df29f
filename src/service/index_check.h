// Whether a file's stored records still belong to its registry entry. The records are written
// before the entry, so a process killed in between (or a file put back to its registered state
// after a crash) can leave an entry beside records of another text, and a damaged chunks.json
// can hold records of another text; such a file is indexed again instead of being answered
// from records that do not match it.
#pragma once

#include <string>

#include "model/store_records.h"
#include "store/store.h"

namespace quirevo {

// True when chunks.json reads, names the file, holds entry.ChunkCount records, and every
// record's fingerprint matches the file's text at its range (its source copy for documents).
// A positive answer is remembered while the records and the entry stay the same, so a file is
// read for this once per version of its records (the store remembers it; a reader that finds a
// record not matching drops the answer with Store::ForgetRecordCheck). Safe on any thread.
bool RecordsBelongToEntry(const Store& store, const std::string& path, const FileEntry& entry);

}  // namespace quirevo
