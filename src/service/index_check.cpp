#include "service/index_check.h"

#include "service/retriever.h"
#include "service/source_texts.h"
#include "store/global_index.h"

namespace quirevo {
namespace {

bool RecordMatchesText(const std::string& source, const ChunkMeta& record) {
  if (record.Hash.empty()) return true;  // nothing to compare (an empty range)
  auto window = ReadTextWindow(source, record.StartByte, record.EndByte);
  if (!window || window->offset != record.StartByte ||
      window->offset + static_cast<int64_t>(window->bytes.size()) != record.EndByte) {
    return false;
  }
  return ComputeChunkHash(window->bytes) == record.Hash;
}

}  // namespace

bool RecordsBelongToEntry(const DataPaths& paths, const std::string& path, const FileEntry& entry) {
  auto records = ReadChunksJSON(paths, path);
  if (!records || !*records) return false;
  const ChunksFile& file = **records;
  if (file.FilePath != path) return false;
  if (static_cast<int64_t>(file.Chunks.size()) != entry.ChunkCount) return false;
  if (file.Chunks.empty()) return true;
  std::string source = GetSourcePath(paths, path);
  return RecordMatchesText(source, file.Chunks.front()) &&
         RecordMatchesText(source, file.Chunks.back());
}

}  // namespace quirevo
