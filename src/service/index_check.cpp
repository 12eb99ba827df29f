#include "service/index_check.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "service/context.h"
#include "service/source_texts.h"
#include "store/filestore.h"

namespace quirevo {
namespace {

bool RecordMatchesText(const Store& store, const std::string& path, const ChunkMeta& record) {
  if (record.Hash.empty()) return true;  // nothing to compare (an empty range)
  auto window = ReadTextWindow(store, path, record.StartByte, record.EndByte);
  if (!window || window->offset != record.StartByte ||
      window->offset + static_cast<int64_t>(window->bytes.size()) != record.EndByte) {
    return false;
  }
  return ComputeChunkHash(window->bytes) == record.Hash;
}

}  // namespace

bool RecordsBelongToEntry(const Store& store, const std::string& path, const FileEntry& entry) {
  auto records = store.Records(path);
  if (!records || !*records) return false;
  const ChunksFile& file = **records;
  if (file.FilePath != path) return false;
  if (static_cast<int64_t>(file.Chunks.size()) != entry.ChunkCount) return false;
  if (file.Chunks.empty()) return true;
  std::optional<FileIdentity> text = SourceIdentity(store, path);
  if (store.RecordsChecked(path, *records, entry, text)) return true;
  // Every record is compared, not only the first and last: a record in the middle that no
  // longer matches would silently drop its chunk from every answer while its summary kept
  // being sent. The answer is remembered, so the text is read once per version of it and of
  // its records.
  bool belongs = std::ranges::all_of(
      file.Chunks, [&](const ChunkMeta& record) { return RecordMatchesText(store, path, record); });
  if (belongs) store.NoteRecordsChecked(path, *records, entry, text);
  return belongs;
}

}  // namespace quirevo
