// Retrieval by the model over an outline, and assembly of the document context from the
// chosen chunks' byte ranges. Stateless between calls; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/outline.h"
#include "service/source_texts.h"
#include "store/storage_paths.h"

namespace quirevo {

// Shows the outline to the model and returns the chunks it names, most relevant first. An
// empty outline returns nothing without a model call. Fails with "retrieve: %w".
Result<std::vector<Chunk>> RetrieveChunks(const Client& client, const Outline& outline,
                                          const std::string& query, int64_t max_results);

// Chunk ids of a single-file reply, in reply order, no repeats, at most max (at least one).
std::vector<std::string> parseChunkIDs(std::string_view reply, int64_t max_results);

// Chunks cited as "(file N, chunk_id)" in a multi-file reply, in reply order.
std::vector<Chunk> parseMultiFileRetrieval(std::string_view reply,
                                           const std::map<std::string, int64_t>& file_numbers,
                                           const std::vector<Chunk>& chunks, int64_t max_results);

// Reads the chunks' widened text into one "<context>...</context>" string, grouped by file and
// by touching ranges. Problems with single chunks are logged. An empty list gives "".
Result<std::string> BuildContext(const DataPaths& paths, const std::vector<Chunk>& chunks);

// The bytes of a record's range. Fails with "open source %s: %w", "read chunk bytes: %w" or
// "invalid chunk range: start=%d >= end=%d"; an end beyond the text is clamped with a warning.
Result<std::string> ReadChunkContent(SourceTexts& texts, const ChunkMeta& record,
                                     const std::string& file_path);

// Widens a chunk's text with up to 1201 bytes on each side, stopping at a line feed (after 500
// bytes) or a full stop, "." or "。" (after 800 bytes). Returns the text unchanged when the
// file's text cannot be read.
std::string expandContextByByte(SourceTexts& texts, const std::string& file_path, int64_t start,
                                int64_t end, const std::string& text);

}  // namespace quirevo
