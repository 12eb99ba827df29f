// Retrieval by the model over an outline: the prompt, and the chunk ids its reply names.
// Stateless between calls; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/outline.h"
#include "store/storage_paths.h"

namespace quirevo {

// Shows the outline to the model and returns the chunks it names, most relevant first. An
// empty outline returns nothing without a model call. Fails with "retrieve: %w".
Result<std::vector<Chunk>> RetrieveChunks(const Client& client, const Outline& outline,
                                          const std::string& query, int64_t max_results);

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
