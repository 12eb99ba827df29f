// The building blocks of indexing one file: the small-file and segmentation paths, row parsing,
// chunk planning and the summary calls. Shared by the from-scratch and the incremental update,
// and open to tests, fuzz targets and benchmarks; not part of indexing's contract (chunker.h).
// Like those, they share no state and may run on any indexing worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/chunker.h"
#include "service/outline.h"
#include "store/store.h"

namespace quirevo {

// One chunk for the whole text (split into 8000-byte records when longer). Never fails.
IndexResult processSmallFile(const Client& client, const Store& store, const std::string& path,
                             std::string_view text, const Outline& outline);

// Segments of at most 30720 bytes, split by the model (20 at a time) into chunks. Never fails.
IndexResult processLargeFileParallel(const Client& client, const Store& store,
                                     const std::string& path, std::string_view text,
                                     const Outline& outline);

// Lines of a text split at line feeds, with the byte offsets of their starts.
struct TextLines {
  std::vector<std::string_view> lines;
  std::vector<int64_t> starts;  // starts[k] is the offset of line k+1 (0-based index k)
  int64_t base = 0;             // offset of the first line in the whole text
  int64_t text_end = 0;         // length of the whole text
  // start(k) and end(k) for 1-based line numbers; end(0) is the first line's start.
  int64_t Start(int64_t k) const { return starts[static_cast<size_t>(k - 1)]; }
  int64_t End(int64_t k) const;
  int64_t count() const { return static_cast<int64_t>(lines.size()); }
};
TextLines SplitLines(std::string_view text, int64_t base, int64_t text_end);

struct segment {
  int64_t startLine = 0;  // 0-based first line
  int64_t endLine = 0;    // 0-based, one past the last line
  int64_t index = 0;
  bool operator==(const segment&) const = default;
};
// Cuts lines into segments of at most limit bytes and, when token_limit is above 0, at most
// token_limit estimated tokens of numbered lines; a longer line makes a segment of its own.
std::vector<segment> splitSegments(const std::vector<std::string_view>& lines, int64_t limit,
                                   int64_t token_limit = 0);

// The most estimated tokens of numbered lines a segmentation prompt for the file may carry in
// the client's context window; 0 when the window is unknown.
int64_t SegmentTokenLimit(const Client& client, const std::string& path);

// Segments of at most 30720 bytes, fewer when the client's context window is smaller.
inline constexpr int64_t kSegmentLimit = 30720;

struct lineChunk {
  std::string ID;
  std::string Summary;
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  bool operator==(const lineChunk&) const = default;
};

struct lineChunkResult {
  int64_t index = 0;
  std::vector<lineChunk> chunks;
  std::optional<Error> err;
};

// Asks the model to split one segment; a reply without a usable row gives one fallback row.
lineChunkResult processSegment(const Client& client, const std::string& path,
                               const std::vector<std::string_view>& lines, int64_t startLine,
                               int64_t endLine, int64_t index);

// Runs processSegment for every segment, at most 20 at a time; results in segment order.
std::vector<lineChunkResult> processSegments(const Client& client, const std::string& path,
                                             const std::vector<std::string_view>& lines,
                                             const std::vector<segment>& segments);

std::vector<lineChunk> parseLineChunkOutput(std::string_view reply);
Result<int64_t> parseLineNum(std::string_view text);
int64_t nextChunkNum(const std::vector<Chunk>& chunks);

// One chunk planned from the segmentation replies of a text: its summary and byte range.
struct PlannedChunk {
  std::string summary;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const PlannedChunk&) const = default;
};

// The chunks the replies of all segments describe, in text order. A failed segment stands for
// one chunk over its lines. Rows are clamped into the text's lines; rows that cover no line are
// dropped, and rows that share a line (duplicates, overlaps, rows reaching into another
// segment's rows) are merged into one chunk with the first row's summary. So the model's reply
// can never make more chunks than the text has lines, nor ask for a summary twice for a text.
std::vector<PlannedChunk> PlanChunks(const TextLines& lines, const std::vector<segment>& segments,
                                     const std::vector<lineChunkResult>& results);

// Asks the model for a 50-150 character summary of a text (cut at 3000 bytes, or less to fit the
// client's context window).
Result<std::string> generateChunkSummary(const Client& client, const std::string& path,
                                         std::string_view text);

// Replaces each record longer than limit by pieces of at most limit bytes cut after a line feed
// within the last 500 bytes, each numbered from n (advanced in place) and summarised by the
// model when a client is given (20 calls at a time; a failed call keeps the record's summary).
std::vector<ChunkMeta> maybeSplitChunks(const std::vector<ChunkMeta>& records,
                                        std::string_view text, int64_t& n, int64_t limit,
                                        const Client* client, const std::string& path);

// Cuts [start, end) into pieces of at most limit bytes, each ending just after a line feed found
// within the last 500 bytes of the piece where there is one.
std::vector<std::pair<int64_t, int64_t>> CutPieces(std::string_view text, int64_t start,
                                                   int64_t end, int64_t limit);

// Summarises texts with the model, at most 20 calls at a time; nullopt where a call failed.
std::vector<std::optional<std::string>> SummarizeTexts(const Client& client,
                                                       const std::string& path,
                                                       const std::vector<std::string_view>& texts);

}  // namespace quirevo
