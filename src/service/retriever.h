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

// Reads the chunks' widened text into one "<context>...</context>" string, grouped by file and
// by touching ranges. Problems with single chunks are logged. An empty list gives "".
Result<std::string> BuildContext(const DataPaths& paths, const std::vector<Chunk>& chunks);

// A stretch of a file's text read with one positioned read, addressed by offsets in the whole
// text; size is the length of the whole text.
struct TextWindow {
  int64_t offset = 0;
  int64_t size = 0;
  std::string bytes;
  // The bytes of [from, to) of the whole text; the range must lie inside the window.
  std::string_view At(int64_t from, int64_t to) const {
    return std::string_view(bytes).substr(static_cast<size_t>(from - offset),
                                          static_cast<size_t>(to - from));
  }
};

// Reads [from, to) of the text at source_path, clamped to the text. Fails with
// "open source %s: %w", "stat file %s: %w" or "read chunk bytes: %w".
Result<TextWindow> ReadTextWindow(const std::string& source_path, int64_t from, int64_t to);

// Bytes a widened passage may add on either side of its chunk ("。" may end 2 bytes later).
inline constexpr int64_t kWidenReach = 1201 + 2;

// The bytes of a record's range, from a window that holds them. Fails with "read chunk
// bytes: %w" or "invalid chunk range: start=%d >= end=%d"; an end beyond the text is clamped with
// a warning.
Result<std::string> ReadChunkContent(const TextWindow& window, const ChunkMeta& record);

// Widens a chunk's text with up to 1201 bytes on each side, stopping at a line feed (after 500
// bytes) or a full stop, "." or "。" (after 800 bytes). The window must reach kWidenReach bytes
// beyond [start, end) where the text does.
std::string expandContextByByte(const TextWindow& window, int64_t start, int64_t end,
                                const std::string& text);

}  // namespace quirevo
