/*
 * Turns byte ranges of a text into 1-based line and page numbers by counting line feeds and form
 * feeds. CiteChunks gets the texts through SourceTexts and hands each chunk's range to CiteRange;
 * AddCitationJson writes one result into a JSON object. Nothing is kept between calls.
 */
#include "service/citation.h"

#include <algorithm>

#include "service/source_texts.h"

namespace quirevo {
namespace {

constexpr char kPageBreak = '\f';

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int64_t CountBefore(std::string_view text, int64_t at, char c) {
  return static_cast<int64_t>(std::count(text.begin(), text.begin() + at, c));
}

}  // namespace

Citation CiteRange(std::string_view text, int64_t start, int64_t end) {
  const auto size = static_cast<int64_t>(text.size());
  start = std::clamp<int64_t>(start, 0, size);
  end = std::clamp<int64_t>(end, start, size);
  int64_t first = start;
  int64_t last = end - 1;  // the last byte of the range
  while (first < end && IsBlank(text[static_cast<size_t>(first)])) ++first;
  while (last > first && IsBlank(text[static_cast<size_t>(last)])) --last;
  if (first >= end) {  // nothing but white space (or nothing at all)
    first = start;
    last = std::max(start, end - 1);
  }
  // An empty range at the text's end would point past it, so it moves back to the last byte; an
  // empty text gives 0 for both.
  last = std::min(last, std::max<int64_t>(size - 1, 0));
  first = std::min(first, last);

  Citation out;
  // One pass up to the first byte, a second from there to the last.
  int64_t line = 1 + CountBefore(text, first, '\n');
  int64_t page = 1 + CountBefore(text, first, kPageBreak);
  // Leaves out the last byte, so a line feed there counts to the line it ends.
  std::string_view between =
      text.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
  out.lines = {line, line + static_cast<int64_t>(std::count(between.begin(), between.end(), '\n'))};
  // Searches the whole text, so a passage before the first break still gets page 1.
  if (text.find(kPageBreak) != std::string_view::npos) {
    out.pages = Span{
        page, page + static_cast<int64_t>(std::count(between.begin(), between.end(), kPageBreak))};
  }
  return out;
}

std::vector<std::optional<Citation>> CiteChunks(const Store& store,
                                                const std::vector<Chunk>& chunks) {
  std::vector<std::optional<Citation>> out(chunks.size());
  // Visit each file's chunks together, so its text is read once.
  std::vector<size_t> order(chunks.size());
  // Sorting indexes instead of chunks lets each result land at its chunk's input position.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return chunks[a].FilePath < chunks[b].FilePath; });
  SourceTexts texts(store);
  for (size_t i : order) {
    const Chunk& c = chunks[i];
    const Result<std::string>& text = texts.Get(c.FilePath);
    if (text) out[i] = CiteRange(*text, c.StartByte, c.EndByte);
  }
  return out;
}

void AddCitationJson(Json& target, const Citation& citation) {
  target["lines"] = Json::array({citation.lines.first, citation.lines.last});
  if (citation.pages) target["page"] = Json::array({citation.pages->first, citation.pages->last});
}

}  // namespace quirevo
