/*
 * Turns one file into outline chunks and the smaller records stored for them. ProcessFile reads or
 * converts the text, then chooses by size on disk: a small file becomes one chunk, while a large
 * one is split into numbered line segments in which the model marks the chunks. PlanChunks joins
 * the rows of all segments into byte ranges, and ranges over the record limit are cut into pieces
 * with summaries of their own. Offsets count bytes of the text as read, and chunk numbers continue
 * after the highest one in the given outline.
 */
#include "service/chunker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "llm/call_limit.h"
#include "service/chunker_internal.h"
#include "service/converter.h"
#include "service/file_kind.h"
#include "service/file_listing.h"
#include "service/prompt_budget.h"
#include "service/prompts.h"
#include "store/filestore.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/path.h"
#include "util/text.h"
#include "util/token_estimate.h"

namespace quirevo {
namespace {

constexpr int64_t kRecordLimit = 8000;
constexpr int64_t kNewlineWindow = 500;
constexpr size_t kSummaryInput = 3000;
constexpr size_t kFallbackCut = 150;
constexpr int64_t kFallbackLines = 5;

// The line number, its bar and the line feed around each line of a segmentation prompt.
constexpr int64_t kLineNumberTokens = 9;

// The parts of the segmentation prompt besides its lines.
std::string SegmentPromptFrame(const std::string& path) {
  // Seven-digit line numbers stand in for the real ones, so the measured frame is no shorter than
  // the real one for files below ten million lines.
  return std::string(kSegmentSystemPrompt) + SegmentUserHead(path, 9999999, 9999999) +
         std::string(kSegmentUserTail);
}

std::string_view Slice(std::string_view text, int64_t start, int64_t end) {
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Plans the pieces of one record: the record itself when it fits, else its pieces numbered from
// n. Indexes of pieces that want a model summary are added to to_summarize.
void PlanSplit(const ChunkMeta& record, std::string_view text, int64_t& n, int64_t limit,
               std::vector<ChunkMeta>& out, std::vector<size_t>& to_summarize) {
  if (record.EndByte - record.StartByte <= limit) {
    out.push_back(record);
    return;
  }
  for (auto [b, c] : CutPieces(text, record.StartByte, record.EndByte, limit)) {
    // Kept as an index, not a pointer, because out still grows and may move its elements.
    to_summarize.push_back(out.size());
    // A piece starts with the summary of the whole record and keeps it when no better one can be
    // had.
    out.push_back(MakeMeta(ChunkID(n), b, c, Slice(text, b, c), record.Summary));
    ++n;
  }
}

void SummarizePlanned(const Client* client, const std::string& path, std::string_view text,
                      std::vector<ChunkMeta>& records, const std::vector<size_t>& which) {
  if (client == nullptr || which.empty()) return;
  std::vector<std::string_view> texts;
  texts.reserve(which.size());
  for (size_t i : which) texts.push_back(Slice(text, records[i].StartByte, records[i].EndByte));
  auto summaries = SummarizeTexts(*client, path, texts);
  for (size_t k = 0; k < which.size(); ++k) {
    if (auto& summary = summaries[k]) records[which[k]].Summary = std::move(*summary);
  }
}

std::string FallbackSummary(std::string_view text) {
  std::string s = ReplaceAll(text, "\n", " ");
  s = ReplaceAll(s, "\r", " ");
  return CutBytes(s, kFallbackCut);
}

}  // namespace

// Offset just past line k, counted from 1 and including its line feed, which is where line k + 1
// starts. For "ab\ncd" from base 0 the starts are 0 and 3, so End(1) is 3 and End(2) is text_end,
// 5. starts must not be empty.
int64_t TextLines::End(int64_t k) const {
  if (k <= 0) return starts.front();
  if (k >= count()) return text_end;
  return starts[static_cast<size_t>(k)];
}

// The lines are views into text, which must outlive the result. base is the offset of the first
// line, so text may be a part of something longer; text_end is then counted from the same origin.
TextLines SplitLines(std::string_view text, int64_t base, int64_t text_end) {
  TextLines out;
  out.base = base;
  out.text_end = text_end;
  for (std::string_view line : Split(text, '\n')) {
    out.starts.push_back(base);
    out.lines.push_back(line);
    base += static_cast<int64_t>(line.size()) + 1;
  }
  return out;
}

// Fills each segment greedily with whole lines; a segment is a 0-based, half-open line range. With
// limit 10 and three lines of 4 bytes, each counted as 5 with its line feed, the first two make 10
// and the third opens a new segment: [0, 2) and [2, 3). A token_limit of 0 sets no token limit.
std::vector<segment> splitSegments(const std::vector<std::string_view>& lines, int64_t limit,
                                   int64_t token_limit) {
  std::vector<segment> out;
  int64_t start = 0;
  int64_t size = 0;
  int64_t tokens = 0;
  for (int64_t i = 0; i < static_cast<int64_t>(lines.size()); ++i) {
    std::string_view line = lines[static_cast<size_t>(i)];
    int64_t m = static_cast<int64_t>(line.size());
    int64_t t = token_limit > 0 ? EstimateTokens(line) + kLineNumberTokens : 0;
    // i > start keeps a segment from being empty: a line that exceeds a limit by itself gets its
    // own segment instead of being cut.
    if ((size + m + 1 > limit || tokens + t > token_limit) && i > start) {
      out.push_back({start, i, static_cast<int64_t>(out.size())});
      start = i;
      size = 0;
      tokens = 0;
    }
    size += m + 1;
    tokens += t;
  }
  if (static_cast<int64_t>(lines.size()) > start) {
    out.push_back({start, static_cast<int64_t>(lines.size()), static_cast<int64_t>(out.size())});
  }
  return out;
}

// Reads an optional sign and the digits after it and ignores what follows, so "12 lines" gives 12.
// Text without leading digits is an error.
Result<int64_t> parseLineNum(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return Failf("invalid line number {}", Quote(text));
  // Accumulate negatively so the most negative value still fits.
  int64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = s[i] - '0';
    // Tested before the multiplication, since signed overflow is undefined.
    if (value < (INT64_MIN + d) / 10) return Failf("line number out of range {}", Quote(text));
    value = value * 10 - d;
  }
  if (!negative) {
    // The most negative value has no positive counterpart, so negating it would overflow.
    if (value == INT64_MIN) return Failf("line number out of range {}", Quote(text));
    value = -value;
  }
  return value;
}

// Reads rows of the form "chunk_001|summary|1|20" and silently skips other lines. The ids only
// mark a line as a row: PlanChunks uses the summary and line numbers, and the final ids are
// counted out later.
std::vector<lineChunk> parseLineChunkOutput(std::string_view reply) {
  std::vector<lineChunk> rows;
  for (std::string_view raw : Split(reply, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("===")) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    // Splits at the first three bars only, so a closing bar stays in the fourth part, where
    // parseLineNum ignores it. A bar inside the summary shifts the parts: in "chunk_1|A|B|1|5" the
    // start would be "B", and the row is dropped.
    while (parts.size() < 3) {
      size_t bar = rest.find('|');
      if (bar == std::string_view::npos) break;
      parts.push_back(rest.substr(0, bar));
      rest = rest.substr(bar + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 4) continue;
    auto start = parseLineNum(parts[2]);
    auto end = parseLineNum(parts[3]);
    if (!start || !end) continue;
    if (!parts[0].starts_with("chunk_") && !parts[0].starts_with("temp_")) continue;
    rows.push_back({std::string(parts[0]), std::string(parts[1]), *start, *end});
  }
  return rows;
}

// Gaps are not refilled: numbers 1 and 7 give 8. With no numbered chunk the result is 1.
int64_t nextChunkNum(const std::vector<Chunk>& chunks) {
  int64_t highest = 0;
  for (const Chunk& c : chunks) {
    if (auto n = ChunkNumber(c.ID)) highest = std::max(highest, *n);
  }
  return highest + 1;
}

std::vector<PlannedChunk> PlanChunks(const TextLines& lines, const std::vector<segment>& segments,
                                     const std::vector<lineChunkResult>& results) {
  struct Span {
    int64_t first;  // 1-based lines, inclusive
    int64_t last;
    // Points into results; null means that fallback is used.
    const std::string* summary;
    std::string fallback;
  };
  const int64_t L = lines.count();
  std::vector<Span> spans;
  for (size_t i = 0; i < results.size() && i < segments.size(); ++i) {
    const segment& seg = segments[i];
    if (results[i].err) {
      spans.push_back({seg.startLine + 1, seg.endLine, nullptr,
                       fmt::format("第{}~{}行的内容", seg.startLine + 1, seg.endLine)});
      continue;
    }
    for (const lineChunk& row : results[i].chunks) {
      int64_t s = std::clamp<int64_t>(row.StartLine, 1, L);
      // The end may be 0 so that a backwards row like 5|0 is still recognised and becomes 1 to 5.
      // A row 5|4 ends just before its start; it counts as empty and is dropped rather than turned
      // round.
      int64_t e = std::clamp<int64_t>(row.EndLine, 0, L);
      // A range written backwards is read the right way round.
      if (e < s - 1) std::swap(s, e);
      s = std::max<int64_t>(s, 1);
      if (e < s) continue;  // no line: nothing to retrieve
      spans.push_back({s, e, &row.Summary, {}});
    }
  }
  // Text order; among rows starting on the same line the earlier one keeps its summary.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<PlannedChunk> out;
  int64_t last = 0;
  for (const Span& span : spans) {
    if (!out.empty() && span.first <= last) {
      // max, because a row nested in an earlier one, such as 3-5 in 1-10, must not shorten it.
      last = std::max(last, span.last);
      out.back().end = lines.End(last);
      continue;
    }
    // A span of nothing but an empty final line holds no text to retrieve.
    if (lines.Start(span.first) == lines.End(span.last)) continue;
    last = span.last;
    out.push_back({span.summary ? *span.summary : span.fallback, lines.Start(span.first),
                   lines.End(span.last)});
  }
  return out;
}

// The tokens left for numbered lines once the rest of the prompt is counted; splitSegments takes
// the result as its token_limit.
int64_t SegmentTokenLimit(const Client& client, const std::string& path) {
  return PromptRoom(client.ContextTokens, SegmentPromptFrame(path));
}

Result<std::string> generateChunkSummary(const Client& client, const std::string& path,
                                         std::string_view text) {
  size_t input = kSummaryInput;
  std::string frame = ChunkSummaryPrompt(path, "...");
  // The byte limit holds for every model; a small context window can only lower it. Without
  // positive room the byte limit alone applies.
  if (int64_t room = PromptRoom(client.ContextTokens, frame); room > 0) {
    input = std::min(input, PrefixWithinTokens(text, room));
  }
  return client.ChatSimple("", ChunkSummaryPrompt(path, CutBytes(text, input)));
}

// out[i] belongs to texts[i]. Each call writes only its own slot, so calls running side by side
// need no lock, and a failed one leaves its slot empty.
std::vector<std::optional<std::string>> SummarizeTexts(const Client& client,
                                                       const std::string& path,
                                                       const std::vector<std::string_view>& texts) {
  std::vector<std::optional<std::string>> out(texts.size());
  auto ran = RunLimited(texts.size(), client.CallWidth(), [&](size_t i) {
    if (auto s = generateChunkSummary(client, path, texts[i]); s) out[i] = std::move(*s);
  });
  if (!ran) Logf("summarize pieces of {}: {}", path, ran.error().message);
  return out;
}

// The pieces follow each other without gap or overlap and hold at most limit bytes each. With
// limit 8000, bytes 0 to 20000 without a line feed give 0-8000, 8000-16000 and 16000-20000; a line
// feed at byte 7899 would end the first piece at 7900. limit must be positive, or the loop would
// not advance.
std::vector<std::pair<int64_t, int64_t>> CutPieces(std::string_view text, int64_t start,
                                                   int64_t end, int64_t limit) {
  std::vector<std::pair<int64_t, int64_t>> pieces;
  int64_t b = start;
  while (b < end) {
    int64_t c = std::min(b + limit, end);
    if (c < end) {
      // Looks back for the last line feed in the window and leaves it with the piece before the
      // cut. Never searching below b means every piece holds at least one byte.
      for (int64_t p = c - 1; p >= std::max(b, c - kNewlineWindow); --p) {
        if (text[static_cast<size_t>(p)] == '\n') {
          c = p + 1;
          break;
        }
      }
    }
    pieces.emplace_back(b, c);
    b = c;
  }
  return pieces;
}

// Plans all records first, then asks for the summaries in one batch. n ends past the last number
// used; with a null client the pieces keep their record's summary.
std::vector<ChunkMeta> maybeSplitChunks(const std::vector<ChunkMeta>& records,
                                        std::string_view text, int64_t& n, int64_t limit,
                                        const Client* client, const std::string& path) {
  std::vector<ChunkMeta> out;
  std::vector<size_t> to_summarize;
  for (const ChunkMeta& r : records) PlanSplit(r, text, n, limit, out, to_summarize);
  SummarizePlanned(client, path, text, out, to_summarize);
  return out;
}

// startLine and endLine are 0-based and half-open, but the prompt numbers lines from 1 through the
// whole file, so the rows that come back need no shifting. A failed call returns the error; a
// reply without a usable row returns one row over the whole segment, summed up by its first lines.
lineChunkResult processSegment(const Client& client, const std::string& path,
                               const std::vector<std::string_view>& lines, int64_t startLine,
                               int64_t endLine, int64_t index) {
  // The prompt is built in place: the numbered text is most of a 30 KB segment.
  size_t size = path.size() + 128;
  for (int64_t i = startLine; i < endLine; ++i) size += lines[static_cast<size_t>(i)].size() + 22;
  std::string user = SegmentUserHead(path, startLine + 1, endLine);
  // Only saves reallocations; a wrong estimate does not change the prompt.
  user.reserve(size);
  for (int64_t i = startLine; i < endLine; ++i) {
    fmt::format_to(std::back_inserter(user), "{}|", i + 1);
    user += lines[static_cast<size_t>(i)];
    user += '\n';
  }
  user += kSegmentUserTail;
  auto reply = client.ChatSimple(kSegmentSystemPrompt, user);
  if (!reply) return {index, {}, reply.error()};
  auto rows = parseLineChunkOutput(*reply);
  if (!rows.empty()) return {index, std::move(rows), std::nullopt};

  std::string first;
  for (int64_t i = startLine; i < std::min(endLine, startLine + kFallbackLines); ++i) {
    if (i > startLine) first += ' ';
    first += lines[static_cast<size_t>(i)];
  }
  lineChunk fallback{"temp_001", CutBytes(ReplaceAll(first, "\n", " "), kFallbackCut),
                     startLine + 1, endLine};
  return {index, {fallback}, std::nullopt};
}

std::vector<lineChunkResult> processSegments(const Client& client, const std::string& path,
                                             const std::vector<std::string_view>& lines,
                                             const std::vector<segment>& segments) {
  std::vector<lineChunkResult> results(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    // Set beforehand so that a segment whose call never ran counts as failed. Without the error it
    // would look like one without rows, and PlanChunks would leave its lines out.
    results[i] = {segments[i].index, {}, Error{"not run"}};
  }
  auto ran = RunLimited(segments.size(), client.CallWidth(), [&](size_t i) {
    const segment& s = segments[i];
    results[i] = processSegment(client, path, lines, s.startLine, s.endLine, s.index);
  });
  if (!ran) Logf("segment {}: {}", path, ran.error().message);
  return results;
}

// The outline gets one chunk per planned range, while metas holds what is stored: the same range,
// or its pieces when it exceeds kRecordLimit. A range of 20000 bytes gives one outline chunk and
// at least three records.
IndexResult processLargeFileParallel(const Client& client, const Store&, const std::string& path,
                                     std::string_view text, const Outline& outline) {
  const int64_t length = static_cast<int64_t>(text.size());
  TextLines lines = SplitLines(text, 0, length);
  Debugf(
      "[processLargeFileParallel][Debug] {}: content_len={}, lines={}, calculated_end_offset={}, "
      "diff={}",
      BaseName(path), length, lines.count(), lines.End(lines.count()),
      lines.End(lines.count()) - length);
  std::vector<segment> segments =
      splitSegments(lines.lines, kSegmentLimit, SegmentTokenLimit(client, path));
  std::vector<lineChunkResult> results = processSegments(client, path, lines.lines, segments);

  IndexResult out;
  std::vector<size_t> to_summarize;
  int64_t n = nextChunkNum(outline.Chunks);
  auto add_chunk = [&](std::string summary, int64_t start, int64_t end) {
    Chunk chunk{ChunkID(n), path, std::move(summary), start, end};
    // A chunk that is cut into pieces is stored only as its pieces: its own fingerprints
    // would never be read.
    ChunkMeta record = end - start > kRecordLimit
                           ? ChunkMeta{chunk.ID, start, end, "", "", "", chunk.Summary}
                           : chunk.ToMeta(Slice(text, start, end));
    PlanSplit(record, text, n, kRecordLimit, out.metas, to_summarize);
    out.chunks.push_back(std::move(chunk));
    ++n;
  };
  // Only logs; PlanChunks still turns each failed segment into a chunk.
  for (size_t i = 0; i < results.size(); ++i) {
    if (const auto& err = results[i].err)
      Logf("segment {} error: {}", segments[i].index, err->message);
  }
  for (PlannedChunk& planned : PlanChunks(lines, segments, results)) {
    add_chunk(std::move(planned.summary), planned.start, planned.end);
  }
  // Runs once everything is planned, so the pieces of all chunks share one batch. to_summarize
  // holds positions in out.metas, which must not be reordered before this.
  SummarizePlanned(&client, path, text, out.metas, to_summarize);
  return out;
}

// The whole text is one outline chunk, also when its record has to be cut. A failed summary call
// does not fail the file: the beginning of the text serves as summary.
IndexResult processSmallFile(const Client& client, const Store&, const std::string& path,
                             std::string_view text, const Outline& outline) {
  int64_t n = nextChunkNum(outline.Chunks);
  std::string id = ChunkID(n);
  ++n;
  std::string summary;
  if (auto s = generateChunkSummary(client, path, text); s) {
    summary = std::move(*s);
  } else {
    Logf("generate chunk summary for {}: {}", path, s.error().message);
    summary = FallbackSummary(text);
  }
  Chunk chunk{id, path, summary, 0, static_cast<int64_t>(text.size())};
  IndexResult out;
  out.metas = maybeSplitChunks({chunk.ToMeta(text)}, text, n, kRecordLimit, &client, path);
  out.chunks.push_back(std::move(chunk));
  return out;
}

Result<std::string> ReadFileText(const std::string& path, const DocumentConverter& converter) {
  // Named directly or listed, a file is read only when it is text or a document: archives and
  // other binaries would send the model pages of bytes.
  FileKind kind = KindOfFile(path);
  if (kind == FileKind::kArchive || kind == FileKind::kBinary) {
    return Failf("read {}: {}", path, NotReadableReason(kind));
  }
  if (kind == FileKind::kDocument) {
    if (auto ok = CheckNotPseudoFile(path); !ok) return Wrap("read " + path, ok.error());
    auto converted = ConvertDocument(converter, path);
    if (!converted) return Wrap("convert " + path, converted.error());
    // An empty text would be indexed as one empty chunk and cited as if the document had been
    // read; a scanned page the converter could not read is a failure the user must hear about.
    if (!HasText(*converted)) return Failf("convert {}: no text could be extracted", path);
    return converted;
  }
  // Both readers are given the converter's output limit.
  auto read = kind == FileKind::kCompressedText
                  ? ReadGzipText(path, converter.max_output_bytes)
                  : ReadAdmittedFile(path, converter.max_output_bytes);
  if (!read) return Wrap("read " + path, read.error());
  return read;
}

// The text is read before anything is written to the store, so a file that cannot be read or
// converted leaves no folder behind.
Result<IndexResult> ProcessFile(const Client& client, const Store& store, const std::string& path,
                                const DocumentConverter& converter, int64_t small_file_size,
                                const Outline& outline, const StageReporter& stage) {
  // A file that already has a chunk in the outline gives an empty result without being read. To
  // index it anew, its chunks must be out of the outline passed in.
  for (const Chunk& c : outline.Chunks) {
    if (c.FilePath == path) return IndexResult{};
  }
  // stat follows symbolic links, so a link is judged by its target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("stat file {}: stat {}: {}", path, path, ErrnoText(errno));
  }
  // Devices, pipes and sockets have no text to index and could block or never end.
  if (!S_ISREG(st.st_mode)) return Failf("stat file {}: not a regular file", path);

  if (stage) stage("converting");
  auto read = QUIREVO_TRY(ReadFileText(path, converter));
  std::string text = std::move(read);
  if (stage) stage("segmenting");
  if (auto s = store.PrepareFileFolder(path); !s) return Wrap("init file dir", s.error());
  // Chunk offsets count bytes of text, which for converted or unpacked files are not the bytes on
  // disk. The copy keeps the text that those offsets refer to.
  if (!IsPlainTextFile(path)) {
    if (auto s = store.SaveTextCopy(path, text); !s) {
      return Wrap("save source", s.error());
    }
  }
  // Compares the size on disk, not the length of the text, so a small document with a long text
  // still takes the small path and has its record cut there.
  if (static_cast<int64_t>(st.st_size) >= small_file_size) {
    return processLargeFileParallel(client, store, path, text, outline);
  }
  return processSmallFile(client, store, path, text, outline);
}

}  // namespace quirevo
