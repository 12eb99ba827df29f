// Reading the model's retrieval replies: the chunk ids and citations they name. Open to tests
// and fuzz targets; not part of retrieval's contract (retriever.h). Stateless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/store_records.h"

namespace quirevo {

// Gives a cited chunk id its stored form: "chunk_2", as the multi-file prompt's own example
// writes it, is "chunk_002". Other text comes back unchanged.
std::string NormalizeChunkID(std::string_view id);

// Chunk ids of a single-file reply (normalised), in reply order, no repeats, at most max
// (at least one).
std::vector<std::string> parseChunkIDs(std::string_view reply, int64_t max_results);

// Chunks cited as "(file N, chunk_id)" in a multi-file reply, in reply order.
std::vector<Chunk> parseMultiFileRetrieval(std::string_view reply,
                                           const std::map<std::string, int64_t>& file_numbers,
                                           const std::vector<Chunk>& chunks, int64_t max_results);

}  // namespace quirevo
