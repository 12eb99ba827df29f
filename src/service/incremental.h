// Incremental update of a changed file: unchanged chunk records (found again by their digest at
// their possibly moved position) keep their summaries; changed regions are summarised anew and
// a changed tail is segmented by the model again. Runs on an indexing worker inside the file's
// lock; shares no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/chunker.h"

namespace quirevo {

// Updates a changed file's chunk records. Falls back to ProcessFile when the old records cannot
// be read, are none, or cannot be aligned with the new text safely. Fails with
// "convert %s: %w" or "read %s: %w" (with the refusals of ReadFileText).
Result<IndexResult> IncrementalUpdateFile(const Client& client, const DataPaths& paths,
                                          const std::string& path,
                                          const DocumentConverter& converter,
                                          int64_t small_file_size, const StageReporter& stage = {});

// The first record at or after `from` whose head bytes occur in the text, and where: (index,
// position), or (-1, -1).
std::pair<int64_t, int64_t> findAlignment(const std::vector<ChunkMeta>& records, size_t from,
                                          std::string_view text);

// "chunk_N" becomes "chunk_%03d" of N + shift; other ids stay as they are.
std::string shiftChunkID(const std::string& id, int64_t shift);

// Records for [start, end) (pieces of at most 6000 bytes), numbered from first_id.
std::vector<ChunkMeta> reprocessRegion(const Client& client, const std::string& path,
                                       std::string_view text, int64_t start, int64_t end,
                                       const std::string& first_id);

// Records for [start, end of text) segmented by the model, numbered from first_id.
std::vector<ChunkMeta> reprocessToEnd(const Client& client, const DataPaths& paths,
                                      const std::string& path, std::string_view text, int64_t start,
                                      const std::string& first_id);

}  // namespace quirevo
