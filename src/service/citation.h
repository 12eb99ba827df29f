// Where a passage lies in its document, in terms a person can look up: the lines of the file's
// text and, for documents whose text keeps page breaks (a form feed between pages or slides),
// the pages. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/store_records.h"
#include "store/store.h"

namespace quirevo {

struct Span {
  int64_t first = 0;  // 1-based
  int64_t last = 0;   // 1-based, inclusive
  bool operator==(const Span&) const = default;
};

struct Citation {
  Span lines;                 // lines of the file's text (split at line feeds)
  std::optional<Span> pages;  // known only when the text has page breaks
  bool operator==(const Citation&) const = default;
};

// Cites the byte range [start, end) of a text (clamped into it). White space at either end of
// the range does not count, so a passage that begins with the break before a page is not said to
// start on the page before; a range of nothing but white space is cited where it lies.
Citation CiteRange(std::string_view text, int64_t start, int64_t end);

// Cites each chunk in its file's text (read once per file); a file whose text cannot be read
// gives no citation for its chunks.
std::vector<std::optional<Citation>> CiteChunks(const Store& store,
                                                const std::vector<Chunk>& chunks);

// {"lines": [first, last], "page": [first, last]} — "page" only where pages are known.
void AddCitationJson(Json& target, const Citation& citation);

}  // namespace quirevo
