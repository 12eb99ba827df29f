#include "service/incremental.h"

#include "service/chunker_internal.h"
#include "service/converter.h"
#include "service/file_listing.h"
#include "service/incremental_internal.h"
#include "store/filestore.h"
#include "store/global_index.h"
#include "util/log.h"
#include "util/md5.h"

namespace quirevo {
namespace {

constexpr int64_t kRegionLimit = 6000;
constexpr int64_t kSegmentLimit = 30720;

std::string_view Slice(std::string_view text, int64_t start, int64_t end) {
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::vector<Chunk> ChunksOf(const std::vector<ChunkMeta>& metas, const std::string& path) {
  std::vector<Chunk> out;
  out.reserve(metas.size());
  for (const ChunkMeta& m : metas) out.push_back({m.ID, path, m.Summary, m.StartByte, m.EndByte});
  return out;
}

}  // namespace

std::pair<int64_t, int64_t> findAlignment(const std::vector<ChunkMeta>& records, size_t from,
                                          std::string_view text) {
  for (size_t i = from; i < records.size(); ++i) {
    auto head = HexDecode(records[i].Head30);
    if (!head || head->empty()) continue;
    size_t pos = text.find(*head);
    if (pos != std::string_view::npos) {
      return {static_cast<int64_t>(i), static_cast<int64_t>(pos)};
    }
  }
  return {-1, -1};
}

std::string shiftChunkID(const std::string& id, int64_t shift) {
  std::optional<int64_t> n = ChunkNumber(id);
  return n ? ChunkID(*n + shift) : id;
}

std::vector<ChunkMeta> reprocessRegion(const Client& client, const std::string& path,
                                       std::string_view text, int64_t start, int64_t end,
                                       const std::string& first_id) {
  int64_t n = ChunkNumber(first_id).value_or(0);
  std::vector<std::pair<int64_t, int64_t>> pieces;
  if (end - start > kRegionLimit) {
    pieces = CutPieces(text, start, end, kRegionLimit);
  } else {
    pieces.emplace_back(start, end);
  }
  std::vector<std::string_view> texts;
  texts.reserve(pieces.size());
  for (auto [b, c] : pieces) texts.push_back(Slice(text, b, c));
  auto summaries = SummarizeTexts(client, path, texts);
  std::vector<ChunkMeta> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto [b, c] = pieces[i];
    const auto& written = summaries[i];
    std::string summary = written ? *written : fmt::format("第{}-{}字节的内容", b, c);
    out.push_back(MakeMeta(ChunkID(n), b, c, texts[i], std::move(summary)));
    ++n;
  }
  return out;
}

std::vector<ChunkMeta> reprocessToEnd(const Client& client, const DataPaths&,
                                      const std::string& path, std::string_view text, int64_t start,
                                      const std::string& first_id) {
  int64_t n = ChunkNumber(first_id).value_or(0);
  const int64_t length = static_cast<int64_t>(text.size());
  TextLines lines = SplitLines(Slice(text, start, length), start, length);
  std::vector<segment> segments = splitSegments(lines.lines, kSegmentLimit);
  std::vector<lineChunkResult> results = processSegments(client, path, lines.lines, segments);
  std::vector<ChunkMeta> out;
  auto add = [&](std::string summary, int64_t b, int64_t c) {
    out.push_back(MakeMeta(ChunkID(n), b, c, Slice(text, b, c), std::move(summary)));
    ++n;
  };
  for (PlannedChunk& planned : PlanChunks(lines, segments, results)) {
    add(std::move(planned.summary), planned.start, planned.end);
  }
  return out;
}

Result<IndexResult> IncrementalUpdateFile(const Client& client, const DataPaths& paths,
                                          const std::string& path,
                                          const DocumentConverter& converter,
                                          int64_t small_file_size, const StageReporter& stage) {
  auto from_scratch = [&] {
    return ProcessFile(client, paths, path, converter, small_file_size, Outline{}, stage);
  };
  auto old = ReadChunksJSON(paths, path);
  if (!old) {
    Logf("read old chunks.json for incremental update: {}", old.error().message);
    return from_scratch();
  }
  std::vector<ChunkMeta> records = (*old)->Chunks;
  if (records.empty()) return from_scratch();

  if (stage) stage("converting");
  auto read = QUIREVO_TRY(ReadFileText(path, converter));
  std::string text = std::move(read);
  if (stage) stage("segmenting");
  // The records are cut from this text: a document's stored copy must be it, or the context
  // would read old text at new offsets.
  if (!IsPlainTextFile(path)) {
    if (auto s = WriteFile(paths.GetFileSourcePath(path), text); !s) {
      return Wrap("save source", s.error());
    }
  }

  const int64_t length = static_cast<int64_t>(text.size());
  std::vector<ChunkMeta> fresh;
  int64_t shift = 0;
  bool reached_end = false;
  size_t i = 0;
  while (i < records.size()) {
    const ChunkMeta r = records[i];
    std::string id = shiftChunkID(r.ID, shift);
    ++i;
    bool in_text = r.StartByte >= 0 && r.StartByte <= r.EndByte && r.EndByte <= length;
    if (in_text && Md5Hex(Slice(text, r.StartByte, r.EndByte)) == r.Hash) {
      ChunkMeta kept = r;
      kept.ID = id;
      fresh.push_back(std::move(kept));
      continue;
    }
    // The record changed. A region that cannot be read safely means the stored records no
    // longer describe this text: index the file from scratch.
    int64_t region_start = r.StartByte;
    if (region_start < 0 || region_start > length || r.StartByte > r.EndByte) return from_scratch();
    auto [k, p] = findAlignment(records, i, text);
    if (k < 0 || p < region_start) {
      // Nothing later is found again, or it is found before this region starts.
      auto tail = reprocessToEnd(client, paths, path, text, region_start, id);
      fresh.insert(fresh.end(), tail.begin(), tail.end());
      reached_end = true;
      break;
    }
    auto region = reprocessRegion(client, path, text, region_start, p, id);
    int64_t delta = p - records[static_cast<size_t>(k)].StartByte;
    for (size_t j = static_cast<size_t>(k); j < records.size(); ++j) {
      records[j].StartByte += delta;
      records[j].EndByte += delta;
    }
    shift += static_cast<int64_t>(region.size()) - 1;
    fresh.insert(fresh.end(), region.begin(), region.end());
    i = static_cast<size_t>(k);
  }

  // Text after the last record (appended to a log or notes file) is indexed too, numbered
  // after the highest id in use.
  if (!reached_end && !fresh.empty() && fresh.back().EndByte < length) {
    int64_t next = nextChunkNum(ChunksOf(fresh, path));
    auto tail = reprocessToEnd(client, paths, path, text, fresh.back().EndByte, ChunkID(next));
    fresh.insert(fresh.end(), tail.begin(), tail.end());
  }
  return IndexResult{ChunksOf(fresh, path), std::move(fresh)};
}

}  // namespace quirevo
