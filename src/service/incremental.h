// Incremental update of a changed file: unchanged chunk records (found again by their digest at
// their possibly moved position) keep their summaries; changed regions are summarised anew and
// a changed tail is segmented by the model again. Runs on an indexing worker inside the file's
// lock; shares no state.
#pragma once

#include <cstdint>
#include <string>

#include "service/chunker.h"

namespace quirevo {

// Updates a changed file's chunk records. Falls back to ProcessFile when the old records cannot
// be read, are none, or cannot be aligned with the new text safely. Fails with
// "convert {}: {cause}" or "read {}: {cause}" (with the refusals of ReadFileText).
Result<IndexResult> IncrementalUpdateFile(const Client& client, const Store& store,
                                          const std::string& path,
                                          const DocumentConverter& converter,
                                          int64_t small_file_size, const StageReporter& stage = {});

}  // namespace quirevo
