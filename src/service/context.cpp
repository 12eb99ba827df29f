#include "service/context.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "service/index_check.h"
#include "service/source_texts.h"
#include "store/filestore.h"
#include "store/global_index.h"
#include "util/log.h"

namespace quirevo {
namespace {

// Reads a window's bytes by absolute offset.
struct Bytes {
  const TextWindow& w;
  unsigned char operator[](int64_t at) const {
    return static_cast<unsigned char>(w.bytes[static_cast<size_t>(at - w.offset)]);
  }
  bool IdeographicStop(int64_t at) const {
    return at >= w.offset && at + 2 < w.offset + static_cast<int64_t>(w.bytes.size()) &&
           (*this)[at] == 0xE3 && (*this)[at + 1] == 0x80 && (*this)[at + 2] == 0x82;
  }
};

// Whether the byte passed at this step of a scan ends it: nothing in the first 500 steps, a line
// feed up to step 800, a line feed or full stop up to step 1200, anything at step 1201.
bool Stops(int step, unsigned char b) {
  if (step <= 500) return false;
  if (step <= 800) return b == '\n';
  if (step <= 1200) return b == '\n' || b == '.';
  return true;
}

// Scans backwards from start; returns where the widened passage begins.
int64_t ScanBack(const TextWindow& window, int64_t start) {
  Bytes text{window};
  int64_t p = start;
  for (int step = 1; p > 0; ++step) {
    --p;
    unsigned char b = text[p];
    if (Stops(step, b)) break;
    if (step > 800) {
      // The ideographic full stop ends sentences in Chinese text; stop at its first byte so
      // the passage never begins inside the character.
      if (b == 0x82 && text.IdeographicStop(p - 2)) {
        p -= 2;
        break;
      }
      if (b == 0x80 && p - 3 >= window.offset && text[p - 3] == 0xE3 && text[p - 2] == 0xE3 &&
          text[p - 1] == 0x80) {
        break;
      }
    }
  }
  return p;
}

// Scans forwards from end; returns where the widened passage ends.
int64_t ScanForward(const TextWindow& window, int64_t end) {
  Bytes text{window};
  int64_t q = end;
  for (int step = 1; q < window.size; ++step) {
    unsigned char b = text[q];
    if (step > 800 && step <= 1200 && text.IdeographicStop(q)) {
      q += 3;
      break;
    }
    ++q;
    if (Stops(step, b)) break;
  }
  return q;
}

std::string GroupLabel(const std::string& first, const std::string& last) {
  return first == last ? first : first + "--" + last;
}

// The stored records of the files a context draws on, each file's read once.
class ChunkRecords {
 public:
  explicit ChunkRecords(const DataPaths& paths) : paths_(paths) {}

  // Whether the file's chunks.json could be read.
  bool HasFile(const std::string& file_path) { return Table(file_path) != nullptr; }

  // The last record with the id, as a table keyed by id would hold; null when there is none.
  const ChunkMeta* Find(const Chunk& c) {
    const ChunksFile* table = Table(c.FilePath);
    if (table == nullptr) return nullptr;
    const auto& records = table->Chunks;
    auto found = std::find_if(records.rbegin(), records.rend(),
                              [&](const ChunkMeta& m) { return m.ID == c.ID; });
    return found != records.rend() ? &*found : nullptr;
  }

 private:
  const ChunksFile* Table(const std::string& file_path) {
    auto it = tables_.find(file_path);
    if (it == tables_.end()) {
      auto stored = ReadChunksJSON(paths_, file_path);
      if (!stored) {
        Logf("[BuildContext][Warn] chunk records of {} unreadable, ranges read as listed: {}",
             LogText(file_path), stored.error().message);
      }
      it = tables_.emplace(file_path, stored ? std::move(*stored) : nullptr).first;
    }
    return it->second.get();
  }

  const DataPaths& paths_;
  std::unordered_map<std::string, std::shared_ptr<const ChunksFile>> tables_;
};

int64_t Reach(int64_t v, int64_t d) {
  return d < 0 ? (v < INT64_MIN - d ? INT64_MIN : v + d) : (v > INT64_MAX - d ? INT64_MAX : v + d);
}

// One chosen chunk's text as sent: its record's bytes widened by the retrieval list's range.
// Without a record (none stored, or none with the id) the list's range is read as it is.
// Problems are logged and give what could be read, or nothing.
std::string WidenedChunkText(const DataPaths& paths, ChunkRecords& records, const Chunk& c) {
  const ChunkMeta* meta = records.Find(c);
  // One positioned read covers the record, its range in the list and the widening.
  int64_t from = meta != nullptr ? std::min(c.StartByte, meta->StartByte) : c.StartByte;
  int64_t to = meta != nullptr ? std::max(c.EndByte, meta->EndByte) : c.EndByte;
  auto window = ReadTextWindow(GetSourcePath(paths, c.FilePath), Reach(from, -kWidenReach),
                               Reach(to, kWidenReach));

  std::string text;
  if (records.HasFile(c.FilePath)) {
    if (meta == nullptr) {
      Logf("[BuildContext][Warn] chunk={} not found in chunks.json", c.ID);
    } else if (auto content = window ? ReadChunkContent(*window, *meta)
                                     : Result<std::string>(std::unexpected(window.error()));
               !content) {
      Logf("[BuildContext][Error] chunk={} ReadChunkContent failed: {}", c.ID,
           content.error().message);
    } else if (!meta->Hash.empty() && ComputeChunkHash(*content) != meta->Hash) {
      // The file changed after its check at the start of the question (or was replaced, by a
      // link elsewhere for one): these bytes are not the text that was indexed, so neither
      // they nor the list's range of them are sent.
      Logf("[BuildContext][Warn] chunk={} the file's text changed since it was indexed, left out",
           c.ID);
      // The next question checks every record of the file again and indexes it anew.
      ForgetRecordCheck(c.FilePath);
      return text;
    } else {
      Debugf("[BuildContext][Debug] chunk={} meta_bytes=[{},{}) content_len={}", c.ID,
             meta->StartByte, meta->EndByte, content->size());
      text = expandContextByByte(*window, c.StartByte, c.EndByte, *content);
      Debugf("[BuildContext][Debug] chunk={} expanded_len={}", c.ID, text.size());
    }
  }
  if (text.empty() && window) {
    int64_t end = std::min(window->size, c.EndByte);
    if (c.StartByte >= 0 && c.StartByte < end) text = std::string(window->At(c.StartByte, end));
  }
  return text;
}

// "<context>", then per file a "file: path" line and its chunks in groups of touching ranges,
// each group tagged with its first and last chunk id. sorted is ordered by file and start.
std::string GroupByFileAndRange(const std::vector<Chunk>& sorted,
                                const std::vector<std::string>& texts) {
  std::string out = "<context>\n";
  std::string group_text;
  std::string group_first;
  const Chunk* previous = nullptr;
  auto close_group = [&](const std::string& last) {
    std::string label = GroupLabel(group_first, last);
    out.append("<").append(label).append(">\n").append(group_text);
    out.append("</").append(label).append(">\n");
    group_text.clear();
  };
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Chunk& c = sorted[i];
    bool new_file = previous == nullptr || c.FilePath != previous->FilePath;
    bool new_group = new_file || c.StartByte > previous->EndByte + 1;
    if (new_group) {
      if (previous != nullptr) close_group(previous->ID);
      if (new_file) out.append("file: ").append(c.FilePath).append("\n");
      group_first = c.ID;
    }
    group_text.append(texts[i]).push_back('\n');
    previous = &c;
  }
  close_group(previous->ID);
  out += "</context>";
  return out;
}

}  // namespace

Result<TextWindow> ReadTextWindow(const std::string& source_path, int64_t from, int64_t to) {
  auto range = ReadFileRange(source_path, from, to);
  if (!range) return Wrap("open source " + source_path, range.error());
  TextWindow w{range->start, range->file_size, std::move(range->text)};
  // The file shrank between its measure and its read.
  if (w.offset + static_cast<int64_t>(w.bytes.size()) !=
      std::clamp<int64_t>(to, w.offset, w.size)) {
    return Failf("read chunk bytes: {}", "unexpected end of file");
  }
  return w;
}

Result<std::string> ReadChunkContent(const TextWindow& window, const ChunkMeta& record) {
  int64_t end = record.EndByte;
  if (window.size < end) {
    Logf("[ReadChunkContent][Warn] chunk={} end_byte {} exceeds file size {}, clamping", record.ID,
         record.EndByte, window.size);
    end = window.size;
  }
  if (record.StartByte < 0) return Failf("read chunk bytes: negative offset {}", record.StartByte);
  if (record.StartByte < end) return std::string(window.At(record.StartByte, end));
  return Failf("invalid chunk range: start={} >= end={}", record.StartByte, end);
}

std::string expandContextByByte(const TextWindow& window, int64_t start, int64_t end,
                                const std::string& chunk_text) {
  // A range from the list that disagrees with the text is kept inside it.
  start = std::clamp<int64_t>(start, 0, window.size);
  end = std::clamp<int64_t>(end, start, window.size);
  int64_t p = ScanBack(window, start);
  int64_t q = ScanForward(window, end);
  std::string out;
  out.reserve(chunk_text.size() + static_cast<size_t>(start - p + q - end) + 2);
  if (p < start) out.append(window.At(p, start)).push_back('\n');
  out += chunk_text;
  if (q > end) out.append("\n").append(window.At(end, q));
  return out;
}

std::vector<std::string> PassageTexts(const DataPaths& paths, const std::vector<Chunk>& chunks) {
  ChunkRecords records(paths);
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const Chunk& c : chunks) texts.push_back(WidenedChunkText(paths, records, c));
  return texts;
}

Result<std::string> BuildContext(const DataPaths& paths, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::vector<Chunk> sorted = chunks;
  std::sort(sorted.begin(), sorted.end(), [](const Chunk& a, const Chunk& b) {
    if (a.FilePath != b.FilePath) return a.FilePath < b.FilePath;
    return a.StartByte < b.StartByte;
  });
  std::string out = GroupByFileAndRange(sorted, PassageTexts(paths, sorted));
  Debugf("[BuildContext][Debug] 完成: 总chunks={}, 上下文len={}", sorted.size(), out.size());
  return out;
}

}  // namespace quirevo
