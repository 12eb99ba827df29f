#include "store/global_index.h"

#include <sys/stat.h>

#include "store/filestore.h"
#include "store/store_caches.h"

namespace quirevo {

Result<std::shared_ptr<const ChunksFile>> ReadChunksJSON(const DataPaths& paths,
                                                         const std::string& file_path,
                                                         StoreCaches* caches) {
  std::string location = paths.GetChunksJSONPath(file_path);
  std::optional<FileIdentity> identity = IdentityOfFile(location);
  if (!identity) return std::make_shared<const ChunksFile>(ChunksFile{file_path, {}});
  const FileIdentity& id = *identity;
  if (caches) {
    if (auto cached = caches->records.Find(location, id)) return cached;
  }
  // Should the file be replaced while it is read, the entry carries the older identity and is
  // read again on the next call.
  auto text = ReadWholeFile(location);
  if (!text) return Wrap("read chunks.json", text.error());
  auto parsed = QUIREVO_TRY(ParseChunksFile(*text));
  auto document = std::make_shared<const ChunksFile>(std::move(parsed));
  if (caches) caches->records.Keep(location, id, document);
  return document;
}

Result<std::shared_ptr<const ChunksFile>> ReadChunksJSONOfEntry(const DataPaths& paths,
                                                                const std::string& file_path,
                                                                const FileEntry& entry,
                                                                StoreCaches& caches) {
  if (auto known = caches.by_entry.Find(file_path, entry)) return known;
  auto read = ReadChunksJSON(paths, file_path, &caches);
  if (read && *read) caches.by_entry.Keep(file_path, entry, *read);
  return read;
}

Status WriteChunksJSON(const DataPaths& paths, const std::string& file_path,
                       const ChunksFile& document, StoreCaches* caches) {
  std::string location = paths.GetChunksJSONPath(file_path);
  Status written = WriteFile(location, WriteJSONIndent(ToJson(document)));
  // File times are coarse (a few milliseconds) and a freed inode may be reused at once, so a
  // rewrite made by this process is not left to the identity check alone.
  if (caches) ForgetChunksJSON(paths, file_path, *caches);
  return written;
}

}  // namespace quirevo

namespace quirevo {

void AddChunksJSON(WriteBatch& batch, const DataPaths& paths, const std::string& file_path,
                   const ChunksFile& document, Status& outcome) {
  batch.Add(paths.GetChunksJSONPath(file_path), WriteJSONIndent(ToJson(document)), outcome);
}

void ForgetChunksJSON(const DataPaths& paths, const std::string& file_path, StoreCaches& caches) {
  caches.records.Forget(paths.GetChunksJSONPath(file_path));
  caches.by_entry.Forget(file_path);
}

}  // namespace quirevo
