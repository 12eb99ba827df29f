#include "store/global_index.h"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "store/filestore.h"

namespace quirevo {
namespace {

// The parsed chunks.json documents most recently read. A question about a conversation of a few
// thousand files reads every one of their records; kept here, a follow-up costs one status read
// per file instead of a read and a parse.
class RecordCache {
 public:
  std::shared_ptr<const ChunksFile> Find(const std::string& location, const FileIdentity& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(location);
    if (it == entries_.end() || !(it->second.id == id)) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.document;
  }

  // Keeps the document, dropping the least recently used ones beyond kMaxEntries documents or
  // kMaxBytes of chunks.json text (the records take about as much memory).
  void Store(const std::string& location, const FileIdentity& id,
             std::shared_ptr<const ChunksFile> document) {
    const auto bytes = static_cast<size_t>(id.size);
    if (bytes > kMaxBytes) return;
    std::lock_guard lock(mutex_);
    Drop(location);
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
      std::string oldest = order_.back();
      Drop(oldest);
    }
    order_.push_front(location);
    entries_[location] = {id, std::move(document), order_.begin()};
    bytes_ += bytes;
  }

  void Forget(const std::string& location) {
    std::lock_guard lock(mutex_);
    Drop(location);
  }

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const ChunksFile> document;
    std::list<std::string>::iterator place;  // in order_
  };
  // Removes an entry; the caller holds the lock.
  void Drop(const std::string& location) {
    auto it = entries_.find(location);
    if (it == entries_.end()) return;
    bytes_ -= static_cast<size_t>(it->second.id.size);
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  static constexpr size_t kMaxEntries = 20000;
  static constexpr size_t kMaxBytes = 32 << 20;
  std::mutex mutex_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

// The documents last read for registered files, with the entry they were read under.
class EntryRecords {
 public:
  std::shared_ptr<const ChunksFile> Find(const std::string& key, const FileEntry& entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !SameEntry(it->second.entry, entry)) return nullptr;
    return it->second.document;
  }
  void Store(const std::string& key, const FileEntry& entry,
             std::shared_ptr<const ChunksFile> document) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    FileEntry identity = entry;
    identity.Summary.clear();  // not part of the identity; kept out of memory
    entries_[key] = {std::move(identity), std::move(document)};
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    FileEntry entry;
    std::shared_ptr<const ChunksFile> document;
  };
  static bool SameEntry(const FileEntry& a, const FileEntry& b) {
    return a.Hash == b.Hash && a.ModTime == b.ModTime && a.Size == b.Size &&
           a.ProcessedAt == b.ProcessedAt && a.ChunkCount == b.ChunkCount;
  }
  static constexpr size_t kMaxEntries = 20000;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

EntryRecords& ByEntry() {
  static EntryRecords records;
  return records;
}

std::string EntryKey(const DataPaths& paths, const std::string& file_path) {
  std::string key = paths.DataDir;
  key += '\0';
  key += file_path;
  return key;
}

RecordCache& Records() {
  static RecordCache cache;
  return cache;
}

}  // namespace

Result<std::shared_ptr<const ChunksFile>> ReadChunksJSON(const DataPaths& paths,
                                                         const std::string& file_path) {
  std::string location = paths.GetChunksJSONPath(file_path);
  std::optional<FileIdentity> identity = IdentityOfFile(location);
  if (!identity) return std::make_shared<const ChunksFile>(ChunksFile{file_path, {}});
  const FileIdentity& id = *identity;
  if (auto cached = Records().Find(location, id)) return cached;
  // Should the file be replaced while it is read, the entry carries the older identity and is
  // read again on the next call.
  auto text = ReadWholeFile(location);
  if (!text) return Wrap("read chunks.json", text.error());
  auto parsed = QUIREVO_TRY(ParseChunksFile(*text));
  auto document = std::make_shared<const ChunksFile>(std::move(parsed));
  Records().Store(location, id, document);
  return document;
}

Result<std::shared_ptr<const ChunksFile>> ReadChunksJSONOfEntry(const DataPaths& paths,
                                                                const std::string& file_path,
                                                                const FileEntry& entry) {
  std::string key = EntryKey(paths, file_path);
  if (auto known = ByEntry().Find(key, entry)) return known;
  auto read = ReadChunksJSON(paths, file_path);
  if (read && *read) ByEntry().Store(key, entry, *read);
  return read;
}

Status WriteChunksJSON(const DataPaths& paths, const std::string& file_path,
                       const ChunksFile& document) {
  std::string location = paths.GetChunksJSONPath(file_path);
  Status written = WriteFile(location, WriteJSONIndent(ToJson(document)));
  // File times are coarse (a few milliseconds) and a freed inode may be reused at once, so a
  // rewrite made by this process is not left to the identity check alone.
  Records().Forget(location);
  ByEntry().Forget(EntryKey(paths, file_path));
  return written;
}

}  // namespace quirevo

namespace quirevo {

size_t AddChunksJSON(WriteBatch& batch, const DataPaths& paths, const std::string& file_path,
                     const ChunksFile& document) {
  return batch.Add(paths.GetChunksJSONPath(file_path), WriteJSONIndent(ToJson(document)));
}

void ForgetChunksJSON(const DataPaths& paths, const std::string& file_path) {
  Records().Forget(paths.GetChunksJSONPath(file_path));
  ByEntry().Forget(EntryKey(paths, file_path));
}

}  // namespace quirevo
