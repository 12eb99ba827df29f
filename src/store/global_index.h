// Reading and writing the chunk records (chunks.json) of one indexed file: the Store's helpers
// (store/store.h), which hands them its caches; code outside store/ goes through the Store.
// Safe on any thread.
#pragma once

#include <memory>
#include <string>

#include "model/store_records.h"
#include "store/storage_paths.h"
#include "store/write_batch.h"

namespace quirevo {

struct StoreCaches;  // store/store_caches.h

// Reads the records; a missing file reads as no records with the given path. Fails with
// "read chunks.json: {cause}", or with the JSON reader's error for a malformed document.
// With caches, documents read recently are kept and returned again while chunks.json is still
// the very file they were read from (same device, inode, size and modification time; every write
// replaces the file by a rename, so a rewrite always shows). Questions read the records of the
// files they cite, the same files again and again; a hit costs one stat instead of reading and
// parsing the document.
Result<std::shared_ptr<const ChunksFile>> ReadChunksJSON(const DataPaths& paths,
                                                         const std::string& file_path,
                                                         StoreCaches* caches = nullptr);

// ReadChunksJSON for a registered file, trusting a document read before under the same registry
// entry without looking at the disk: records are always written before the entry that names
// them, so while the entry is the same the records are too. A question over a conversation of
// thousands of files then costs no system call per file. Writes of this process forget it.
Result<std::shared_ptr<const ChunksFile>> ReadChunksJSONOfEntry(const DataPaths& paths,
                                                                const std::string& file_path,
                                                                const FileEntry& entry,
                                                                StoreCaches& caches);

// Writes the document to the file's chunks.json (two-space indentation, no final line feed);
// the caches, when given, forget the file.
Status WriteChunksJSON(const DataPaths& paths, const std::string& file_path,
                       const ChunksFile& document, StoreCaches* caches = nullptr);

// Queues the same write in a batch, whose commit stores its status in outcome. Call
// ForgetChunksJSON for the file once the batch is committed.
void AddChunksJSON(WriteBatch& batch, const DataPaths& paths, const std::string& file_path,
                   const ChunksFile& document, Status& outcome);

// Drops the cached records of the file: its chunks.json was replaced by this process.
void ForgetChunksJSON(const DataPaths& paths, const std::string& file_path, StoreCaches& caches);

}  // namespace quirevo
