// The file registry (files.json): every indexed file with its digest, time, size, chunk count
// and summary, and the test whether a file changed since it was indexed. Updates go through
// UpdateFileRegistry, which serialises them across threads and processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/store_records.h"
#include "store/storage_paths.h"

namespace quirevo {

class RegistryCache;  // store/store_caches.h

// The functions below are the Store's helpers (store/store.h); code outside store/ goes through
// the Store. A cache, when given, is the Store's: reads keep what they parsed in it, and this
// process's writes forget it.

// A missing files.json is an empty registry. Fails with "read files.json: {cause}" or
// "parse files.json: {cause}".
Result<FileRegistry> ReadFileRegistry(const DataPaths& paths);
// The same, shared and not to be changed: while files.json is unchanged, every caller with the
// same cache gets the registry parsed once, without a copy (a library of 10,000 files copies in
// milliseconds).
Result<std::shared_ptr<const FileRegistry>> ReadSharedFileRegistry(const DataPaths& paths,
                                                                   RegistryCache* cache = nullptr);

// Writes the whole registry (paths in ascending byte order). Callers that add entries use
// UpdateFileRegistry instead, so concurrent requests keep each other's entries.
Status WriteFileRegistry(const DataPaths& paths, const FileRegistry& registry,
                         RegistryCache* cache = nullptr);

// Under the registry lock: reads the current files.json, applies the change and writes it back.
// An unreadable or corrupt files.json is replaced by the change applied to an empty registry.
// Returns the registry as written.
Result<FileRegistry> UpdateFileRegistry(const DataPaths& paths,
                                        const std::function<void(FileRegistry&)>& change,
                                        RegistryCache* cache = nullptr);

Result<std::string> ComputeFileHash(const std::string& path);
Result<std::string> GetFileModTime(const std::string& path);
Result<int64_t> GetFileSize(const std::string& path);

// What the registry will say about a file, noted before the file is read for indexing, and
// the file's exact identity at that moment for the test whether it changed meanwhile.
struct FileSnapshot {
  std::string hash;
  std::string mod_time;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  uint64_t inode = 0;
};

// Notes the file's digest, time and size. Fails with the file system's message.
Result<FileSnapshot> SnapshotFile(const std::string& path);

// True when the file is no longer the one the snapshot describes: another size, time to the
// nanosecond or inode (replaced), or gone. One status read.
bool ChangedSince(const std::string& path, const FileSnapshot& snapshot);

// True when the file must be indexed again: it cannot be examined, its size differs, or its
// time differs and its digest does too. An unchanged file costs one status read.
bool IsFileChanged(const std::string& path, const FileEntry& entry);

}  // namespace quirevo
