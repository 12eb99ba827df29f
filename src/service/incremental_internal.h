// The steps of an incremental update — aligning old records with the new text, renumbering, and
// summarising changed regions — open to tests; not part of the update's contract
// (incremental.h). They share no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "store/store.h"

namespace quirevo {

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
std::vector<ChunkMeta> reprocessToEnd(const Client& client, const Store& store,
                                      const std::string& path, std::string_view text, int64_t start,
                                      const std::string& first_id);

}  // namespace quirevo
