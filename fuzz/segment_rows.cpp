// A segmentation reply for a text of a few hundred lines: row parsing and chunk planning must
// give chunks in text order that do not overlap, stay inside the text and number no more than
// its lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "service/chunker_internal.h"

namespace {

constexpr size_t kSegmentsWithRows = 8;

// The text of each line count is made and split once: building it anew for every input took
// most of the target's time, and it does not depend on the reply being fuzzed.
struct Text {
  std::string text;
  quirevo::TextLines lines;
};

const Text& TextOfLines(int line_count) {
  static std::unique_ptr<Text> made[512];
  auto& slot = made[line_count];
  if (!slot) {
    slot = std::make_unique<Text>();
    for (int i = 0; i < line_count; ++i) slot->text += "line " + std::to_string(i) + "\n";
    slot->lines = quirevo::SplitLines(slot->text, 0, static_cast<int64_t>(slot->text.size()));
  }
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the text (up to 511 lines) and the segment size (1 to 5,081 bytes).
  const Text& made = TextOfLines(data[0] + (data[1] & 1) * 256);
  const std::string& text = made.text;
  const quirevo::TextLines& lines = made.lines;
  auto segments = quirevo::splitSegments(lines.lines, 1 + (data[1] >> 1) * 40);
  std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  // The first segments get the rows of the whole reply, or fail every third time; the others
  // answer with no rows. The reply is parsed once, and copied to a few segments only: with
  // hundreds of one-line segments, giving each its own copy made the target 100 times slower
  // without reaching any more of the planning.
  const std::vector<quirevo::lineChunk> rows = quirevo::parseLineChunkOutput(reply);
  std::vector<quirevo::lineChunkResult> results(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    results[i].index = segments[i].index;
    if (i % 3 == 2) {
      results[i].err = quirevo::Error{"down"};
    } else if (i < kSegmentsWithRows) {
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
