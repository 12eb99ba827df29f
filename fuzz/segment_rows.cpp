// A segmentation reply for a text of a few hundred lines: row parsing and chunk planning must
// give chunks in text order that do not overlap, stay inside the text and number no more than
// its lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/chunker_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the text: up to 400 lines, split into up to 4 segments.
  int line_count = data[0] + (data[1] & 1) * 256;
  std::string text;
  for (int i = 0; i < line_count; ++i) text += "line " + std::to_string(i) + "\n";
  quirevo::TextLines lines = quirevo::SplitLines(text, 0, static_cast<int64_t>(text.size()));
  auto segments = quirevo::splitSegments(lines.lines, 1 + (data[1] >> 1) * 40);
  std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  // Each segment gets the rows of the whole reply, or fails every third time. The reply is
  // parsed once: with one-line segments, parsing it per segment made the target 100 times slower.
  const std::vector<quirevo::lineChunk> rows = quirevo::parseLineChunkOutput(reply);
  std::vector<quirevo::lineChunkResult> results(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    results[i].index = segments[i].index;
    if (i % 3 == 2) {
      results[i].err = quirevo::Error{"down"};
    } else {
      results[i].chunks = rows;
    }
  }
  auto planned = quirevo::PlanChunks(lines, segments, results);
  if (static_cast<int64_t>(planned.size()) > lines.count()) std::abort();
  int64_t previous_end = 0;
  for (const auto& p : planned) {
    if (p.start < previous_end || p.end <= p.start) std::abort();
    if (p.end > static_cast<int64_t>(text.size())) std::abort();
    previous_end = p.end;
  }
  return 0;
}
