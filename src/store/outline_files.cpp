/*
 * Turns chunk lists into line-based outline text and back, and wraps file summaries in XML
 * elements, each stored under a path derived from the indexed file's path. Global views are
 * assembled on demand by walking the registry and joining the per-file pieces. BuildOutlineOf
 * instead takes its chunks from the cached chunk records, so its entries also carry byte ranges.
 */
#include "store/outline_files.h"

#include <sys/stat.h>

#include "store/filestore.h"
#include "store/global_index.h"
#include "util/text.h"

namespace quirevo {

// Splits at the first bar only, so "c1|a|b" gives ID "c1" and summary "a|b"; an ID therefore must
// not contain a bar. Blank lines and lines without a bar are skipped. FilePath and the byte range
// stay unset, as the text does not hold them.
Outline ParseOutline(std::string_view text) {
  Outline out;
  for (std::string_view raw : Split(TrimSpace(text), '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    Chunk c;
    c.ID = std::string(line.substr(0, bar));
    c.Summary = std::string(line.substr(bar + 1));
    out.Chunks.push_back(std::move(c));
  }
  return out;
}

Result<Outline> ReadOutline(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined reads as an empty outline; only a failure after this point is
  // an error.
  if (::stat(path.c_str(), &st) != 0) return Outline{};
  auto text = ReadWholeFile(path);
  if (!text) return Wrap("read outline", text.error());
  return ParseOutline(*text);
}

Result<Outline> ReadPerFileOutline(const DataPaths& paths, const std::string& file_path) {
  return ReadOutline(paths.GetFileOutlinePath(file_path));
}

std::string FormatOutline(const std::vector<Chunk>& chunks) {
  std::string text;
  for (const Chunk& c : chunks) {
    text += c.ID;
    text += '|';
    text += c.Summary;
    text += '\n';
  }
  return text;
}

Status WritePerFileOutline(const DataPaths& paths, const std::vector<Chunk>& chunks) {
  // The target path comes from the first chunk, so all chunks must belong to one file. An empty
  // list names no file, and an outline already on disk stays as it is.
  if (chunks.empty()) return Ok();
  return WriteFile(paths.GetFileOutlinePath(chunks.front().FilePath), FormatOutline(chunks));
}

Result<Outline> BuildGlobalOutline(const DataPaths& paths, const FileRegistry& registry) {
  Outline out;
  for (const auto& [path, entry] : registry.Files) {
    auto outline = ReadPerFileOutline(paths, path);
    // One unreadable outline drops only that file's chunks from the result.
    if (!outline) continue;
    for (Chunk& c : outline->Chunks) {
      c.FilePath = path;
      out.Chunks.push_back(std::move(c));
    }
  }
  return out;
}

Outline BuildOutlineOf(const DataPaths& paths, StoreCaches& caches, const FileRegistry& registry,
                       const std::set<std::string>& files) {
  Outline out;
  for (const std::string& path : files) {
    auto entry = registry.Files.find(path);
    if (entry == registry.Files.end()) continue;
    // The file's records hold what its outline file does, and the byte ranges too; they are
    // kept in memory between questions, so a follow-up reads none of them again.
    auto records = ReadChunksJSONOfEntry(paths, path, entry->second, caches);
    if (!records) continue;
    for (const ChunkMeta& m : (*records)->Chunks) {
      out.Chunks.push_back({m.ID, path, m.Summary, m.StartByte, m.EndByte});
    }
  }
  return out;
}

std::string escapeXML(std::string_view text) {
  // The ampersand goes first: replaced later, it would turn the "&lt;" made from "<" into
  // "&amp;lt;".
  std::string s = ReplaceAll(text, "&", "&amp;");
  s = ReplaceAll(s, "<", "&lt;");
  s = ReplaceAll(s, ">", "&gt;");
  return ReplaceAll(s, "\"", "&quot;");
}

std::string FormatFileSummary(const std::string& file_path, const std::string& summary) {
  return "<file_summary path=\"" + escapeXML(file_path) + "\">" + escapeXML(summary) +
         "</file_summary>\n";
}

Status WritePerFileSummary(const DataPaths& paths, const std::string& file_path,
                           const std::string& summary) {
  return WriteFile(paths.GetFileSummaryPath(file_path), FormatFileSummary(file_path, summary));
}

std::string ReadPerFileSummary(const DataPaths& paths, const std::string& file_path) {
  // Any read failure gives an empty string, so BuildGlobalSummary simply gets no element for that
  // file.
  return ReadWholeFile(paths.GetFileSummaryPath(file_path)).value_or("");
}

std::string BuildGlobalSummary(const DataPaths& paths, const FileRegistry& registry) {
  std::string out = "<files>\n";
  // Stored summaries are already escaped and end in a line feed, so they are joined verbatim.
  for (const auto& [path, entry] : registry.Files) out += ReadPerFileSummary(paths, path);
  return out + "</files>";
}

}  // namespace quirevo
