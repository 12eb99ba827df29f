// Stores an indexed file's records and registry entry as soon as the file is finished, so a
// crash loses no more than the files still in flight. Files that finish close together share
// one commit: the first caller to arrive while no commit is under way leads it, taking every
// file waiting at that moment into one WriteBatch (one pair of flushes) and one update of
// files.json; the others wait for it. Commits of one data directory begin at most every
// kCommitSpacing, so a large folder does not rewrite files.json once per file, and a finished
// file waits at most about that long plus one commit before it is durable.
// Thread-safe; processes sharing a data directory keep each other's registry entries (the
// registry update runs under the registry's lock).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "model/store_records.h"
#include "store/storage_paths.h"
#include "util/error.h"

namespace quirevo {

inline constexpr std::chrono::milliseconds kCommitSpacing{250};

// The records of one indexed file and the registry entry that names them.
struct FileRecords {
  std::string path;                    // the indexed file, the registry's key
  ChunksFile chunks;                   // its chunks.json
  std::optional<std::string> outline;  // its outline file's text; none for a file without chunks
  std::string summary;                 // its summary.xml's text
  FileEntry entry;
};

// What became of each write of one file.
struct StoredFile {
  Status chunks_json;
  Status outline;  // Ok when there was no outline to write
  Status summary;
  Status registry;  // not tried (and failed with chunks_json's error) when chunks.json failed
  // Set for the caller that led a commit which registered files: the number of files the
  // registry holds once written, or why it could not be written (for one log line per commit).
  std::optional<Result<size_t>> led_commit;

  // The registry names the file, and the records it names are on disk.
  bool Registered() const { return chunks_json.has_value() && registry.has_value(); }
};

struct StoreCaches;  // store/store_caches.h

// The writer queue of one data directory; the Store owns the one of its directory.
class RecordCommitter {
 public:
  // Commits into the data directory the paths name, forgetting in caches what it replaces. Both
  // must outlive the committer.
  RecordCommitter(const DataPaths& paths, StoreCaches& caches) : paths_(paths), caches_(caches) {}
  RecordCommitter(const RecordCommitter&) = delete;
  RecordCommitter& operator=(const RecordCommitter&) = delete;

  // Writes the file's records and makes them durable, then adds its entry to files.json (only
  // when its chunks.json was written: the registry never names records that are not on disk).
  // Returns once both are done.
  StoredFile Commit(FileRecords records);

  struct Waiter;  // one caller waiting for its file to be stored

 private:
  const DataPaths& paths_;
  StoreCaches& caches_;
  std::mutex mutex_;
  std::deque<Waiter*> queue_;  // the leader first; a commit's group is a prefix
  std::chrono::steady_clock::time_point last_commit_;
};

}  // namespace quirevo
