/*
 * Four in-memory caches that answer only while what they were kept under is unchanged. Find and
 * Holds compare the caller's identity, entry or records with the stored ones; a mismatch counts as
 * a miss and leaves the old entry in place until Keep or Note replaces it. Each public call takes
 * its cache's mutex, and documents go out as shared pointers, so one in use outlives its removal
 * here.
 */
#include "store/store_caches.h"

namespace quirevo {

std::shared_ptr<const FileRegistry> RegistryCache::Find(const std::string& location,
                                                        const FileIdentity& id) {
  MutexLock lock(mutex_);
  if (location != location_ || !(id == id_)) return nullptr;
  return registry_;
}

void RegistryCache::Keep(const std::string& location, const FileIdentity& id,
                         std::shared_ptr<const FileRegistry> registry) {
  MutexLock lock(mutex_);
  location_ = location;
  id_ = id;
  registry_ = std::move(registry);
}

void RegistryCache::Forget() {
  MutexLock lock(mutex_);
  location_.clear();
  registry_.reset();
}

std::shared_ptr<const ChunksFile> RecordCache::Find(const std::string& location,
                                                    const FileIdentity& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(location);
  if (it == entries_.end() || !(it->second.id == id)) return nullptr;
  // Moves the list node itself to the front, so the iterator kept in place stays valid.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.document;
}

void RecordCache::Keep(const std::string& location, const FileIdentity& id,
                       std::shared_ptr<const ChunksFile> document) {
  const auto bytes = static_cast<size_t>(id.size);
  // A document over 32 MiB would push out all the others and still not fit, so it is not kept.
  if (bytes > kMaxBytes) return;
  MutexLock lock(mutex_);
  // The old entry goes first, or its bytes would count twice and its location would stand twice in
  // order_.
  Drop(location);
  // With 30 MiB held and 5 MiB coming, entries go from the back until at most 27 MiB remain.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
    std::string oldest = order_.back();
    Drop(oldest);
  }
  order_.push_front(location);
  entries_[location] = {id, std::move(document), order_.begin()};
  bytes_ += bytes;
}

void RecordCache::Forget(const std::string& location) {
  MutexLock lock(mutex_);
  Drop(location);
}

void RecordCache::Drop(const std::string& location) {
  auto it = entries_.find(location);
  if (it == entries_.end()) return;
  bytes_ -= static_cast<size_t>(it->second.id.size);
  order_.erase(it->second.place);
  entries_.erase(it);
}

namespace {

// Summary is left out: Keep stores its entries with it cleared, so comparing it would make an
// entry with a summary miss each time.
bool SameEntry(const FileEntry& a, const FileEntry& b) {
  return a.Hash == b.Hash && a.ModTime == b.ModTime && a.Size == b.Size &&
         a.ProcessedAt == b.ProcessedAt && a.ChunkCount == b.ChunkCount;
}

}  // namespace

std::shared_ptr<const ChunksFile> EntryRecords::Find(const std::string& file_path,
                                                     const FileEntry& entry) {
  MutexLock lock(mutex_);
  auto it = entries_.find(file_path);
  if (it == entries_.end() || !SameEntry(it->second.entry, entry)) return nullptr;
  return it->second.document;
}

void EntryRecords::Keep(const std::string& file_path, const FileEntry& entry,
                        std::shared_ptr<const ChunksFile> document) {
  MutexLock lock(mutex_);
  // No order of use is kept, so a full cache is emptied as a whole and fills again from later
  // reads.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  FileEntry identity = entry;
  identity.Summary.clear();  // not part of the identity; kept out of memory
  entries_[file_path] = {std::move(identity), std::move(document)};
}

void EntryRecords::Forget(const std::string& file_path) {
  MutexLock lock(mutex_);
  entries_.erase(file_path);
}

bool RecordChecks::Holds(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
                         const FileEntry& entry, const std::optional<FileIdentity>& text) {
  MutexLock lock(mutex_);
  auto it = checked_.find(path);
  // text is tested first because it is dereferenced last. A weak pointer whose document is gone
  // locks to null, so a new document at the same address is not mistaken for the old one.
  return text && it != checked_.end() && it->second.records.lock() == records &&
         it->second.entry == entry && it->second.text == *text;
}

void RecordChecks::Note(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
                        const FileEntry& entry, const std::optional<FileIdentity>& text) {
  if (!text) return;
  MutexLock lock(mutex_);
  if (checked_.size() >= kMaxFiles) checked_.clear();
  checked_[path] = Checked{records, entry, *text};
}

void RecordChecks::Forget(const std::string& path) {
  MutexLock lock(mutex_);
  checked_.erase(path);
}

}  // namespace quirevo
