// What a Store remembers of its data directory between calls: the registry as last read, the
// chunk records most recently read (by file identity and by registry entry) and the files whose
// records were found to belong to their entry. Internal to store/: the Store owns one of each,
// and the free functions of registry.h and global_index.h take them from it. Every member locks
// on its own; safe on any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/store_records.h"
#include "store/filestore.h"
#include "util/thread_annotations.h"

namespace quirevo {

// The registry as last read, with the identity of the files.json it was read from. Every
// question reads the registry; in a library of thousands of files parsing it costs tens of
// milliseconds, a status read and a copy far less. This process's own writes forget it.
class RegistryCache {
 public:
  std::shared_ptr<const FileRegistry> Find(const std::string& location, const FileIdentity& id);
  void Keep(const std::string& location, const FileIdentity& id,
            std::shared_ptr<const FileRegistry> registry);
  void Forget();

 private:
  Mutex mutex_;
  std::string location_ GUARDED_BY(mutex_);
  FileIdentity id_ GUARDED_BY(mutex_);
  std::shared_ptr<const FileRegistry> registry_ GUARDED_BY(mutex_);
};

// The parsed chunks.json documents most recently read. A question about a conversation of a few
// thousand files reads every one of their records; kept here, a follow-up costs one status read
// per file instead of a read and a parse.
class RecordCache {
 public:
  std::shared_ptr<const ChunksFile> Find(const std::string& location, const FileIdentity& id);
  // Keeps the document, dropping the least recently used ones beyond kMaxEntries documents or
  // kMaxBytes of chunks.json text (the records take about as much memory).
  void Keep(const std::string& location, const FileIdentity& id,
            std::shared_ptr<const ChunksFile> document);
  void Forget(const std::string& location);

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const ChunksFile> document;
    std::list<std::string>::iterator place;  // in order_
  };
  // Removes an entry.
  void Drop(const std::string& location) REQUIRES(mutex_);

  static constexpr size_t kMaxEntries = 20000;
  static constexpr size_t kMaxBytes = 32 << 20;
  Mutex mutex_;
  std::list<std::string> order_ GUARDED_BY(mutex_);  // most recently used first
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

// The documents last read for registered files, with the entry they were read under.
class EntryRecords {
 public:
  std::shared_ptr<const ChunksFile> Find(const std::string& file_path, const FileEntry& entry);
  void Keep(const std::string& file_path, const FileEntry& entry,
            std::shared_ptr<const ChunksFile> document);
  void Forget(const std::string& file_path);

 private:
  struct Entry {
    FileEntry entry;
    std::shared_ptr<const ChunksFile> document;
  };
  static constexpr size_t kMaxEntries = 20000;
  Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

// The files whose records were found to belong to their entry, with the records, entry and text
// they were checked with. Each question names its conversation's files again; while neither the
// records (the same parsed document from the record cache), the entry nor the text's file (its
// identity: a write changes its change time even when its modification time is put back) have
// changed, the answer stands and the file's text is not read again.
class RecordChecks {
 public:
  bool Holds(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
             const FileEntry& entry, const std::optional<FileIdentity>& text);
  void Note(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
            const FileEntry& entry, const std::optional<FileIdentity>& text);
  void Forget(const std::string& path);

 private:
  struct Checked {
    std::weak_ptr<const ChunksFile> records;
    FileEntry entry;
    FileIdentity text;
  };
  static constexpr size_t kMaxFiles = 100000;
  Mutex mutex_;
  std::unordered_map<std::string, Checked> checked_ GUARDED_BY(mutex_);
};

// Everything a Store remembers, in one place.
struct StoreCaches {
  RegistryCache registry;
  RecordCache records;
  EntryRecords by_entry;
  RecordChecks checks;
};

}  // namespace quirevo
