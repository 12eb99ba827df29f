// Locks of the data store. WithFileLock keeps two workers (threads or processes) from indexing
// one file at once with a lock file beside it; ExclusiveLock serialises read-modify-write of a
// shared store file. Both work across threads and processes and are safe on any thread.
#pragma once

#include <functional>
#include <string>

#include "store/storage_paths.h"
#include "util/error.h"

namespace quirevo {

// Runs the action while holding the lock file path + ".lock" and returns the action's result,
// or "timeout acquiring lock for %s" after about ten seconds of waiting. The lock file carries an
// OS lock while held: one that no live process holds is removed at once; a lock file without
// our marker (left by another program) counts as stale only after two hours. When no lock file
// can be created beside the file (a read-only folder), the lock is taken in the data directory.
Status WithFileLock(const DataPaths& paths, const std::string& path,
                    const std::function<Status()>& action);

// Lock-file attempts and the wait between them.
struct LockTiming {
  int attempts = 100;
  int wait_ms = 100;
};
Status WithFileLockTimed(const DataPaths& paths, const std::string& path,
                         const std::function<Status()>& action, LockTiming timing);

// A blocking exclusive OS lock on a file, released when the object goes away.
class ExclusiveLock {
 public:
  // Opens (creating it and its folder when missing) and locks the file.
  static Result<ExclusiveLock> Acquire(const std::string& path);
  ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExclusiveLock& operator=(ExclusiveLock&&) = delete;
  ~ExclusiveLock();

 private:
  explicit ExclusiveLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quirevo
