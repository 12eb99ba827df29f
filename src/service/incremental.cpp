#include "service/incremental.h"

#include <optional>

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

std::vector<ChunkMeta> reprocessToEnd(const Client& client, const Store&, const std::string& path,
                                      std::string_view text, int64_t start,
                                      const std::string& first_id) {
  int64_t n = ChunkNumber(first_id).value_or(0);
  const int64_t length = static_cast<int64_t>(text.size());
  TextLines lines = SplitLines(Slice(text, start, length), start, length);
  std::vector<segment> segments =
      splitSegments(lines.lines, kSegmentLimit, SegmentTokenLimit(client, path));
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

namespace {

// Walks a file's old records over its new text: a record whose bytes are unchanged is kept
// (its id shifted past regions that grew), and a changed region is indexed again up to where
// the records are found again, or to the end of the text.
class RecordWalk {
 public:
  RecordWalk(const Client& client, const Store& store, const std::string& path,
             const std::string& text, std::vector<ChunkMeta> records)
      : client_(client),
        store_(store),
        path_(path),
        text_(text),
        length_(static_cast<int64_t>(text.size())),
        records_(std::move(records)) {}

  // The new records; nothing when the old ones cannot be read against this text (the file is
  // then indexed from scratch).
  std::optional<std::vector<ChunkMeta>> Run() {
    size_t i = 0;
    while (i < records_.size() && !reached_end_) {
      const ChunkMeta r = records_[i];
      std::string id = shiftChunkID(r.ID, shift_);
      ++i;
      if (Unchanged(r)) {
        ChunkMeta kept = r;
        kept.ID = id;
        fresh_.push_back(std::move(kept));
        continue;
      }
      if (!Reindex(r, id, i)) return std::nullopt;
    }
    if (!reached_end_) IndexAppendedText();
    return std::move(fresh_);
  }

 private:
  bool Unchanged(const ChunkMeta& r) const {
    bool in_text = r.StartByte >= 0 && r.StartByte <= r.EndByte && r.EndByte <= length_;
    return in_text && Md5Hex(Slice(text_, r.StartByte, r.EndByte)) == r.Hash;
  }

  // Indexes the changed region that begins at record r again; next moves to the first record
  // found again after it. False when the region cannot be read safely: the stored records no
  // longer describe this text.
  bool Reindex(const ChunkMeta& r, const std::string& id, size_t& next) {
    int64_t region_start = r.StartByte;
    if (region_start < 0 || region_start > length_ || r.StartByte > r.EndByte) return false;
    auto [k, p] = findAlignment(records_, next, text_);
    if (k < 0 || p < region_start) {
      // Nothing later is found again, or it is found before this region starts.
      auto tail = reprocessToEnd(client_, store_, path_, text_, region_start, id);
      fresh_.insert(fresh_.end(), tail.begin(), tail.end());
      reached_end_ = true;
      return true;
    }
    auto region = reprocessRegion(client_, path_, text_, region_start, p, id);
    int64_t delta = p - records_[static_cast<size_t>(k)].StartByte;
    for (size_t j = static_cast<size_t>(k); j < records_.size(); ++j) {
      records_[j].StartByte += delta;
      records_[j].EndByte += delta;
    }
    shift_ += static_cast<int64_t>(region.size()) - 1;
    fresh_.insert(fresh_.end(), region.begin(), region.end());
    next = static_cast<size_t>(k);
    return true;
  }

  // Text after the last record (appended to a log or notes file) is indexed too, numbered
  // after the highest id in use.
  void IndexAppendedText() {
    if (fresh_.empty() || fresh_.back().EndByte >= length_) return;
    int64_t next = nextChunkNum(ChunksOf(fresh_, path_));
    auto tail = reprocessToEnd(client_, store_, path_, text_, fresh_.back().EndByte, ChunkID(next));
    fresh_.insert(fresh_.end(), tail.begin(), tail.end());
  }

  const Client& client_;
  const Store& store_;
  const std::string& path_;
  const std::string& text_;
  const int64_t length_;
  std::vector<ChunkMeta> records_;
  std::vector<ChunkMeta> fresh_;
  int64_t shift_ = 0;
  bool reached_end_ = false;
};

}  // namespace

Result<IndexResult> IncrementalUpdateFile(const Client& client, const Store& store,
                                          const std::string& path,
                                          const DocumentConverter& converter,
                                          int64_t small_file_size, const StageReporter& stage) {
  auto from_scratch = [&] {
    return ProcessFile(client, store, path, converter, small_file_size, Outline{}, stage);
  };
  auto old = store.Records(path);
  if (!old) {
    Logf("read old chunks.json for incremental update: {}", old.error().message);
    return from_scratch();
  }
  if ((*old)->Chunks.empty()) return from_scratch();

  if (stage) stage("converting");
  std::string text = QUIREVO_TRY(ReadFileText(path, converter));
  // An emptied file is stored as the empty file it is, like a new one: no old record is found
  // in no text, and a walk that keeps none would leave the old records registered, to be
  // indexed again at every question.
  if (text.empty()) return from_scratch();
  if (stage) stage("segmenting");
  // The records are cut from this text: a document's stored copy must be it, or the context
  // would read old text at new offsets.
  if (!IsPlainTextFile(path)) {
    if (auto s = store.SaveTextCopy(path, text); !s) {
      return Wrap("save source", s.error());
    }
  }
  auto fresh = RecordWalk(client, store, path, text, (*old)->Chunks).Run();
  if (!fresh) return from_scratch();
  return IndexResult{ChunksOf(*fresh, path), std::move(*fresh)};
}

}  // namespace quirevo
