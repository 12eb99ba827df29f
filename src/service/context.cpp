#include "service/context.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

#include "service/source_texts.h"
#include "store/filestore.h"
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
  explicit ChunkRecords(const Store& store) : store_(store) {}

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
      auto stored = store_.Records(file_path);
      if (!stored) {
        Logf("[BuildContext][Warn] chunk records of {} unreadable, ranges read as listed: {}",
             LogText(file_path), stored.error().message);
      }
      it = tables_.emplace(file_path, stored ? std::move(*stored) : nullptr).first;
    }
    return it->second.get();
  }

  const Store& store_;
  std::unordered_map<std::string, std::shared_ptr<const ChunksFile>> tables_;
};

int64_t Reach(int64_t v, int64_t d) {
  return d < 0 ? (v < INT64_MIN - d ? INT64_MIN : v + d) : (v > INT64_MAX - d ? INT64_MAX : v + d);
}

// One chosen chunk's text as sent: its record's bytes widened by the retrieval list's range.
// Without a record (none stored, or none with the id) the list's range is read as it is, without
// margins. Problems are logged and give what could be read, or nothing.
WidenedText WidenedChunkText(const Store& store, ChunkRecords& records, const Chunk& c) {
  const ChunkMeta* meta = records.Find(c);
  // One positioned read covers the record, its range in the list and the widening.
  int64_t from = meta != nullptr ? std::min(c.StartByte, meta->StartByte) : c.StartByte;
  int64_t to = meta != nullptr ? std::max(c.EndByte, meta->EndByte) : c.EndByte;
  auto window =
      ReadTextWindow(store, c.FilePath, Reach(from, -kWidenReach), Reach(to, kWidenReach));

  WidenedText widened;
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
      store.ForgetRecordCheck(c.FilePath);
      return widened;
    } else {
      Debugf("[BuildContext][Debug] chunk={} meta_bytes=[{},{}) content_len={}", c.ID,
             meta->StartByte, meta->EndByte, content->size());
      widened = WidenByByte(*window, c.StartByte, c.EndByte, std::move(*content));
    }
  }
  if (widened.text.empty() && window) {
    int64_t end = std::min(window->size, c.EndByte);
    if (c.StartByte >= 0 && c.StartByte < end)
      widened.text = std::string(window->At(c.StartByte, end));
  }
  return widened;
}

// The text of one group of touching chunks, sorted by start: the first chunk's margin before,
// each chunk's text with the bytes between it and the next, the last chunk's margin after. The
// margins between neighbours are their own texts, so each line is sent once.
std::string JoinGroup(std::span<const Chunk> group, std::span<const WidenedText> texts) {
  std::string out;
  if (!texts.front().before.empty()) out.append(texts.front().before).push_back('\n');
  for (size_t i = 0; i < texts.size(); ++i) {
    out += texts[i].text;
    if (i + 1 == texts.size()) break;
    // A gap of up to a byte between neighbours lies at the start of the earlier one's margin.
    int64_t gap = std::clamp<int64_t>(group[i + 1].StartByte - texts[i].after_from, 0,
                                      static_cast<int64_t>(texts[i].after.size()));
    out.append(texts[i].after, 0, static_cast<size_t>(gap)).push_back('\n');
  }
  if (!texts.back().after.empty()) out.append("\n").append(texts.back().after);
  out.push_back('\n');
  return out;
}

// "<context>", then per file a "file: path" line and its chunks in groups of touching ranges,
// each group tagged with its first and last chunk id. sorted is ordered by file and start.
std::string GroupByFileAndRange(const std::vector<Chunk>& sorted,
                                const std::vector<WidenedText>& texts) {
  std::string out = "<context>\n";
  size_t first = 0;
  for (size_t i = 1; i <= sorted.size(); ++i) {
    const Chunk& previous = sorted[i - 1];
    bool last = i == sorted.size();
    bool new_file = last || sorted[i].FilePath != previous.FilePath;
    if (!new_file && sorted[i].StartByte <= previous.EndByte + 1) continue;
    if (first == 0 || sorted[first].FilePath != sorted[first - 1].FilePath) {
      out.append("file: ").append(sorted[first].FilePath).append("\n");
    }
    std::string label = GroupLabel(sorted[first].ID, previous.ID);
    out.append("<").append(label).append(">\n");
    out += JoinGroup(std::span(sorted).subspan(first, i - first),
                     std::span(texts).subspan(first, i - first));
    out.append("</").append(label).append(">\n");
    first = i;
  }
  out += "</context>";
  return out;
}

// Each chunk's text with its margins, in the order given, the records of each file read once.
std::vector<WidenedText> WidenedTexts(const Store& store, const std::vector<Chunk>& chunks) {
  ChunkRecords records(store);
  std::vector<WidenedText> texts;
  texts.reserve(chunks.size());
  for (const Chunk& c : chunks) texts.push_back(WidenedChunkText(store, records, c));
  return texts;
}

}  // namespace

Result<TextWindow> ReadTextWindow(const Store& store, const std::string& file_path, int64_t from,
                                  int64_t to) {
  auto range = ReadSourceRange(store, file_path, from, to);
  if (!range) return Wrap("open source " + file_path, range.error());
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

WidenedText WidenByByte(const TextWindow& window, int64_t start, int64_t end, std::string text) {
  // A range from the list that disagrees with the text is kept inside it.
  start = std::clamp<int64_t>(start, 0, window.size);
  end = std::clamp<int64_t>(end, start, window.size);
  int64_t p = ScanBack(window, start);
  int64_t q = ScanForward(window, end);
  return {std::string(window.At(p, start)), std::move(text), std::string(window.At(end, q)), end};
}

std::string expandContextByByte(const TextWindow& window, int64_t start, int64_t end,
                                const std::string& text) {
  WidenedText w = WidenByByte(window, start, end, text);
  std::string out;
  out.reserve(w.before.size() + w.text.size() + w.after.size() + 2);
  if (!w.before.empty()) out.append(w.before).push_back('\n');
  out += w.text;
  if (!w.after.empty()) out.append("\n").append(w.after);
  return out;
}

std::vector<std::string> PassageTexts(const Store& store, const std::vector<Chunk>& chunks) {
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const WidenedText& w : WidenedTexts(store, chunks)) {
    std::string text;
    if (!w.before.empty()) text.append(w.before).push_back('\n');
    text += w.text;
    if (!w.after.empty()) text.append("\n").append(w.after);
    texts.push_back(std::move(text));
  }
  return texts;
}

Result<std::string> BuildContext(const Store& store, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::vector<Chunk> sorted = chunks;
  std::sort(sorted.begin(), sorted.end(), [](const Chunk& a, const Chunk& b) {
    if (a.FilePath != b.FilePath) return a.FilePath < b.FilePath;
    return a.StartByte < b.StartByte;
  });
  std::string out = GroupByFileAndRange(sorted, WidenedTexts(store, sorted));
  Debugf("[BuildContext][Debug] 完成: 总chunks={}, 上下文len={}", sorted.size(), out.size());
  return out;
}

}  // namespace quirevo
