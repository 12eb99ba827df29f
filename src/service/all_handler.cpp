/*
 * Answers a question over the whole library, in two ways. HandleAllFiles lets the model pick files
 * from a summary of the library and loads the outlines of those; HandleAllFilesFromOutline takes
 * one outline built from the registry and skips that choice. Both then copy byte ranges from the
 * stored chunk records into the outline and leave the choice of chunks to RetrieveChunks. Finding
 * nothing is an empty result, not an error.
 */
#include "service/all_handler.h"

#include <algorithm>
#include <unordered_map>

#include "service/retriever.h"
#include "store/global_index.h"
#include "util/text.h"

namespace quirevo {

namespace {

void FillFrom(const DataPaths& paths, const std::string& file_path, const std::vector<Chunk*>& chunks) {
  auto stored = ReadChunksJSON(paths, file_path);
  if (!stored) return;
  std::unordered_map<std::string, const ChunkMeta*> first;
  // emplace keeps the first record when an ID occurs twice. The map points into stored, which must
  // outlive it.
  for (const ChunkMeta& m : (*stored)->Chunks) first.emplace(m.ID, &m);
  for (Chunk* c : chunks) {
    auto it = first.find(c->ID);
    // A chunk without a record of its ID keeps the range it came with.
    if (it == first.end()) continue;
    c->StartByte = it->second->StartByte;
    c->EndByte = it->second->EndByte;
  }
}

}  // namespace

void FillByteRanges(const DataPaths& paths, const std::string& file_path, std::vector<Chunk>& chunks) {
  std::vector<Chunk*> of_file;
  for (Chunk& c : chunks) {
    if (c.FilePath == file_path) of_file.push_back(&c);
  }
  FillFrom(paths, file_path, of_file);
}

void FillOutlineRanges(const DataPaths& paths, const FileRegistry& registry, std::vector<Chunk>& chunks) {
  std::unordered_map<std::string, std::vector<Chunk*>> by_file;
  // The map holds pointers into chunks, so the vector must not grow or be reordered until the loop
  // below is done.
  for (Chunk& c : chunks) by_file[c.FilePath].push_back(&c);
  for (const auto& [path, entry] : registry.Files) {
    auto it = by_file.find(path);
    if (it != by_file.end()) FillFrom(paths, path, it->second);
  }
}

// Keeps the reply's order and drops repeats. A line such as "/docs/a.md" or "C:\docs\a.md" counts
// as a path; "Related files:" does not, as it has neither a leading slash nor a colon followed by
// a slash or backslash.
std::vector<std::string> parseRelevantFiles(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view raw : Split(reply, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    bool looks_like_path = line.starts_with('/') || line.find(":/") != std::string_view::npos ||
                           line.find(":\\") != std::string_view::npos;
    if (!looks_like_path) continue;
    if (std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.emplace_back(line);
  }
  return out;
}

Result<std::vector<Chunk>> HandleAllFiles(const Client& client, const DataPaths& paths,
                                          const FileRegistry& registry, const std::string& query,
                                          int64_t max_results) {
  std::string summary = BuildGlobalSummary(paths, registry);
  if (summary.empty() || summary == "<files>\n</files>") return std::vector<Chunk>{};
  std::string system =
      "你是一个文档检索助手。以下是系统中所有已处理文件的摘要：\n\n<files_summary>\n" + summary +
      "\n</files_summary>\n\n请根据用户的问题，列出最相关的文件路径，每行一个，最多 5 个。\n"
      "只输出文件路径，不要输出其他内容。";
  auto reply = client.ChatSimple(system, query);
  if (!reply) return Wrap("select files", reply.error());
  Outline combined;
  for (const std::string& path : parseRelevantFiles(*reply)) {
    auto outline = ReadPerFileOutline(paths, path);
    if (!outline) continue;
    // FillByteRanges picks chunks by FilePath, so the path is set first.
    for (Chunk& c : outline->Chunks) c.FilePath = path;
    FillByteRanges(paths, path, outline->Chunks);
    combined.Chunks.insert(combined.Chunks.end(), outline->Chunks.begin(), outline->Chunks.end());
  }
  if (combined.Chunks.empty()) return std::vector<Chunk>{};
  auto chunks = RetrieveChunks(client, combined, query, max_results);
  if (!chunks) return Wrap("retrieve chunks", chunks.error());
  return chunks;
}

Result<std::vector<Chunk>> HandleAllFilesFromOutline(const Client& client, const DataPaths& paths,
                                                     const FileRegistry& registry,
                                                     const std::string& query, int64_t max_results) {
  auto outline = BuildGlobalOutline(paths, registry);
  // An outline that cannot be built counts as an empty one.
  if (!outline || outline->Chunks.empty()) return std::vector<Chunk>{};
  FillOutlineRanges(paths, registry, outline->Chunks);
  return RetrieveChunks(client, *outline, query, max_results);
}

}  // namespace quirevo
