#include <algorithm>
#include <optional>
#include <unordered_map>

#include "service/retriever.h"
#include "store/global_index.h"
#include "util/log.h"

namespace quirevo {
namespace {

using MetaTable = std::unordered_map<std::string, ChunkMeta>;

bool IsIdeographicStop(std::string_view text, int64_t at) {
  return at >= 0 && at + 2 < static_cast<int64_t>(text.size()) &&
         static_cast<unsigned char>(text[static_cast<size_t>(at)]) == 0xE3 &&
         static_cast<unsigned char>(text[static_cast<size_t>(at + 1)]) == 0x80 &&
         static_cast<unsigned char>(text[static_cast<size_t>(at + 2)]) == 0x82;
}

// Scans backwards from start; returns where the widened passage begins.
int64_t ScanBack(std::string_view text, int64_t start) {
  int64_t p = start;
  for (int step = 1; p > 0; ++step) {
    --p;
    char b = text[static_cast<size_t>(p)];
    if (step <= 500) continue;
    if (step <= 800) {
      if (b == '\n') break;
      continue;
    }
    if (step <= 1200) {
      if (b == '\n' || b == '.') break;
      // The ideographic full stop ends sentences in Chinese text; stop at its first byte so
      // the passage never begins inside the character.
      if (IsIdeographicStop(text, p - 2) && static_cast<unsigned char>(b) == 0x82) {
        p -= 2;
        break;
      }
      if (p >= 3 && static_cast<unsigned char>(text[static_cast<size_t>(p - 3)]) == 0xE3 &&
          static_cast<unsigned char>(text[static_cast<size_t>(p - 2)]) == 0xE3 &&
          static_cast<unsigned char>(text[static_cast<size_t>(p - 1)]) == 0x80 &&
          static_cast<unsigned char>(b) == 0x80) {
        break;
      }
      continue;
    }
    break;  // step 1201
  }
  return p;
}

// Scans forwards from end; returns where the widened passage ends.
int64_t ScanForward(std::string_view text, int64_t end) {
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t q = end;
  for (int step = 1; q < length; ++step) {
    char b = text[static_cast<size_t>(q)];
    if (step > 800 && step <= 1200 && IsIdeographicStop(text, q)) {
      q += 3;
      break;
    }
    ++q;
    if (step <= 500) continue;
    if (step <= 800) {
      if (b == '\n') break;
      continue;
    }
    if (step <= 1200) {
      if (b == '\n' || b == '.') break;
      continue;
    }
    break;  // step 1201
  }
  return q;
}

std::string GroupLabel(const std::string& first, const std::string& last) {
  return first == last ? first : first + "--" + last;
}

}  // namespace

Result<std::string> ReadChunkContent(SourceTexts& texts, const ChunkMeta& record,
                                     const std::string& file_path) {
  const auto& text = texts.Get(file_path);
  if (!text) {
    return Failf("open source {}: {}", GetSourcePath(texts.paths(), file_path), text.error().message);
  }
  const int64_t size = static_cast<int64_t>(text->size());
  int64_t end = record.EndByte;
  if (size < end) {
    Logf("[ReadChunkContent][Warn] chunk={} end_byte {} exceeds file size {}, clamping", record.ID,
         record.EndByte, size);
    end = size;
  }
  if (record.StartByte < 0) {
    return Failf("read chunk bytes: negative offset {}", record.StartByte);
  }
  if (record.StartByte < end) {
    return text->substr(static_cast<size_t>(record.StartByte),
                        static_cast<size_t>(end - record.StartByte));
  }
  return Failf("invalid chunk range: start={} >= end={}", record.StartByte, end);
}

std::string expandContextByByte(SourceTexts& texts, const std::string& file_path, int64_t start,
                                int64_t end, const std::string& chunk_text) {
  const auto& text = texts.Get(file_path);
  if (!text) return chunk_text;
  const int64_t length = static_cast<int64_t>(text->size());
  // A range from the list that disagrees with the text is kept inside it.
  start = std::clamp<int64_t>(start, 0, length);
  end = std::clamp<int64_t>(end, start, length);
  int64_t p = ScanBack(*text, start);
  int64_t q = ScanForward(*text, end);
  std::string out;
  out.reserve(chunk_text.size() + static_cast<size_t>(start - p + q - end) + 2);
  if (p < start) {
    out.append(*text, static_cast<size_t>(p), static_cast<size_t>(start - p));
    out += '\n';
  }
  out += chunk_text;
  if (q > end) {
    out += '\n';
    out.append(*text, static_cast<size_t>(end), static_cast<size_t>(q - end));
  }
  return out;
}

Result<std::string> BuildContext(const DataPaths& paths, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::vector<Chunk> sorted = chunks;
  std::sort(sorted.begin(), sorted.end(), [](const Chunk& a, const Chunk& b) {
    if (a.FilePath != b.FilePath) return a.FilePath < b.FilePath;
    return a.StartByte < b.StartByte;
  });

  SourceTexts texts(paths);
  std::unordered_map<std::string, MetaTable> tables;
  auto chunk_text = [&](const Chunk& c) -> std::string {
    auto table = tables.find(c.FilePath);
    if (table == tables.end()) {
      if (auto stored = ReadChunksJSON(paths, c.FilePath); stored) {
        MetaTable t;
        for (ChunkMeta& m : stored->Chunks) t[m.ID] = std::move(m);
        table = tables.emplace(c.FilePath, std::move(t)).first;
      }
    }
    std::string text;
    if (table != tables.end()) {
      auto meta = table->second.find(c.ID);
      if (meta == table->second.end()) {
        Logf("[BuildContext][Warn] chunk={} not found in chunks.json", c.ID);
      } else if (auto content = ReadChunkContent(texts, meta->second, c.FilePath); !content) {
        Logf("[BuildContext][Error] chunk={} ReadChunkContent failed: {}", c.ID, content.error().message);
      } else {
        Logf("[BuildContext][Debug] chunk={} meta_bytes=[{},{}) content_len={}", c.ID,
             meta->second.StartByte, meta->second.EndByte, content->size());
        text = expandContextByByte(texts, c.FilePath, c.StartByte, c.EndByte, *content);
        Logf("[BuildContext][Debug] chunk={} expanded_len={}", c.ID, text.size());
      }
    }
    if (text.empty()) {
      const auto& whole = texts.Get(c.FilePath);
      if (whole) {
        int64_t end = std::min<int64_t>(static_cast<int64_t>(whole->size()), c.EndByte);
        if (c.StartByte >= 0 && c.StartByte < end) {
          text = whole->substr(static_cast<size_t>(c.StartByte), static_cast<size_t>(end - c.StartByte));
        }
      }
    }
    return text;
  };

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
    std::string text = chunk_text(c);
    if (new_group) {
      if (previous != nullptr) close_group(previous->ID);
      if (new_file) out.append("file: ").append(c.FilePath).append("\n");
      group_first = c.ID;
    }
    group_text.append(text).push_back('\n');
    previous = &c;
  }
  close_group(previous->ID);
  out += "</context>";
  Logf("[BuildContext][Debug] 完成: 总chunks={}, 上下文len={}", sorted.size(), out.size());
  return out;
}

}  // namespace quirevo
