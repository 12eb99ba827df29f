// Locks of the data store. WithFileLock keeps two workers (threads or processes) from indexing
// one file at once with a lock file beside it; ExclusiveLock serialises read-modify-write of a
// shared store file. Both work across threads and processes and are safe on any thread.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "store/storage_paths.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace quirevo {

// Runs the action while holding the file's lock file in the data directory (LockFilePath) and
// returns the action's result, or "timeout acquiring lock for {}" after about ten seconds of
// waiting, so a holder that hangs blocks others no longer than that. The lock file carries an
// OS lock while held: one that no live process holds is removed at once; a lock file without
// our marker counts as stale only after two hours. Fails with "create lock for {}: {}" when
// the data directory takes no lock file.
Status WithFileLock(const DataPaths& paths, const std::string& path,
                    const std::function<Status()>& action);

// The lock file of a user's file: locks/<path hash>.lock in the data directory.
std::string LockFilePath(const DataPaths& paths, const std::string& path);

// Removes a lock file of WithFileLock that no live process holds; returns whether it did.
bool RemoveLockIfDead(const std::string& lock_path);

// Lock-file attempts and the wait between them; a stop request ends the wait early.
struct LockTiming {
  int attempts = 100;
  int wait_ms = 100;
  std::stop_token stop = {};
};
// Fails with "timeout acquiring lock for {}", or "cancelled waiting for the lock of {}" once stop
// is requested.
Status WithFileLockTimed(const DataPaths& paths, const std::string& path,
                         const std::function<Status()>& action, const LockTiming& timing);

// Removes a lock file of ExclusiveLock that no one holds or waits on at this moment; returns
// whether it did. A missing file is left missing.
bool RemoveFreeLock(const std::string& lock_path);

// True when the file is a lock file that WithFileLock wrote: its name ends in ".lock" and it
// starts with the lock's marker. Other programs' ".lock" files (yarn.lock, Cargo.lock) are not.
bool IsStoreLockFile(const std::string& path);

// An exclusive OS lock on a lock file, released when the object goes away. The lock file exists
// only while someone holds or waits for it: the holder removes it as it releases the lock, and
// a waiter that then gets the lock of the removed file notices the name has moved on and tries
// again, so two holders never hold different files of one name.
class ExclusiveLock {
 public:
  // Opens (creating it and its folder when missing) and locks the file, waiting for a holder.
  // Fails with "open lock {}: {}" or "lock {}: {}".
  [[nodiscard]] static Result<ExclusiveLock> Acquire(const std::string& path);
  // Like Acquire, but when another holds the lock gives up at once and returns nothing.
  [[nodiscard]] static Result<std::optional<ExclusiveLock>> TryAcquire(const std::string& path);
  ExclusiveLock(ExclusiveLock&&) noexcept = default;
  ExclusiveLock& operator=(ExclusiveLock&&) = delete;
  ~ExclusiveLock();

 private:
  ExclusiveLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;  // closing it releases the OS lock; none in a moved-from lock
};

}  // namespace quirevo
