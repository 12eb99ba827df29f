// Assembly of the document context sent with a question: the chosen chunks' text, widened to
// whole sentences or lines around each chunk, grouped by file and by touching ranges. The text is
// read from the file as it is now and checked against each chunk's fingerprint, so only text
// that was indexed is sent. Stateless between calls; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/store_records.h"
#include "store/store.h"
#include "util/error.h"

namespace quirevo {

// Reads the chunks' widened text into one "<context>...</context>" string, grouped by file and
// by touching ranges. Problems with single chunks are logged. An empty list gives "".
Result<std::string> BuildContext(const Store& store, const std::vector<Chunk>& chunks);

// Each chunk's text as BuildContext sends it (widened to whole sentences or lines), in the
// order given; "" for a chunk whose text cannot be read or changed since it was indexed.
std::vector<std::string> PassageTexts(const Store& store, const std::vector<Chunk>& chunks);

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

// Reads [from, to) of the file's text (see ReadSourceRange), clamped to the text. Fails with
// "open source {file}: {cause}", "stat file {}: {cause}" or "read chunk bytes: {cause}".
Result<TextWindow> ReadTextWindow(const Store& store, const std::string& file_path, int64_t from,
                                  int64_t to);

// Bytes a widened passage may add on either side of its chunk ("。" may end 2 bytes later).
inline constexpr int64_t kWidenReach = 1201 + 2;

// The bytes of a record's range, from a window that holds them. Fails with "read chunk
// bytes: {cause}" or "invalid chunk range: start={} >= end={}"; an end beyond the text is clamped
// with a warning.
Result<std::string> ReadChunkContent(const TextWindow& window, const ChunkMeta& record);

// A chunk's text with the margins that widen it: up to 1201 bytes on each side, stopping at a
// line feed (after 500 bytes) or a full stop, "." or "。" (after 800 bytes). after begins at
// after_from in the whole text.
struct WidenedText {
  std::string before;
  std::string text;
  std::string after;
  int64_t after_from = 0;
};

// Finds the margins around [start, end). The window must reach kWidenReach bytes beyond
// [start, end) where the text does.
WidenedText WidenByByte(const TextWindow& window, int64_t start, int64_t end, std::string text);

// The widened text as one string: the margins each on their side of a line feed.
std::string expandContextByByte(const TextWindow& window, int64_t start, int64_t end,
                                const std::string& text);

}  // namespace quirevo
