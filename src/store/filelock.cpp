#include "store/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "util/path.h"

namespace quirevo {
namespace {

// Written into lock files that carry an OS lock, so a later waiter can tell them from lock files
// of programs that only rely on the file's existence.
constexpr std::string_view kMarker = "quirevo-flock\n";
constexpr auto kStaleAge = std::chrono::hours(2);

enum class Attempt { kTaken, kBusy, kStaleRemoved, kCannotCreate };

struct Held {
  UniqueFd fd;
};

// Decides what to do about an existing lock file that could not be created anew.
Attempt InspectExisting(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Attempt::kBusy;  // released in between, or unreadable: wait
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Attempt::kBusy;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Attempt::kBusy;  // a live holder
  char buf[32] = {0};
  ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  bool ours =
      n >= static_cast<ssize_t>(kMarker.size()) && std::string_view(buf, kMarker.size()) == kMarker;
  auto age =
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(opened.st_mtime);
  bool stale = ours || age > kStaleAge;
  // Only remove the file we inspected: holders remove their lock file before releasing it, so
  // while we hold its OS lock the name cannot have moved on to a newer lock.
  struct stat named {};
  if (stale && ::lstat(lock_path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
      named.st_dev == opened.st_dev) {
    ::unlink(lock_path.c_str());
    return Attempt::kStaleRemoved;
  }
  return Attempt::kBusy;
}

Attempt TryTake(const std::string& lock_path, Held& held) {
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd) {
    // Blocking: a waiter only ever holds the OS lock for a moment while it inspects the file.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    ssize_t ignored = ::write(fd.get(), kMarker.data(), kMarker.size());
    (void)ignored;
    held.fd = std::move(fd);
    return Attempt::kTaken;
  }
  if (errno != EEXIST) return Attempt::kCannotCreate;
  return InspectExisting(lock_path);
}

Status RunHeld(const std::string& lock_path, Held& held, const std::function<Status()>& action) {
  struct Release {
    const std::string& path;
    Held& held;
    // The name is removed while the OS lock is still held, so this holder never unlinks a
    // newer holder's lock file.
    ~Release() {
      ::unlink(path.c_str());
      held.fd.reset();
    }
  } release{lock_path, held};
  return action();
}

}  // namespace

bool RemoveLockIfDead(const std::string& lock_path) {
  return InspectExisting(lock_path) == Attempt::kStaleRemoved;
}

std::string LockFilePath(const DataPaths& paths, const std::string& path) {
  return JoinPath({paths.LocksDir(), pathHash(path) + ".lock"});
}

Status WithFileLockTimed(const DataPaths& paths, const std::string& path,
                         const std::function<Status()>& action, const LockTiming& timing) {
  // The lock lives in the data directory, never beside the user's file: a holder killed at any
  // moment leaves nothing in the user's folders, and its OS lock ends with it.
  std::string lock_path = LockFilePath(paths, path);
  std::error_code ec;
  std::filesystem::create_directories(paths.LocksDir(), ec);
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    Held held;
    switch (TryTake(lock_path, held)) {
      case Attempt::kTaken: return RunHeld(lock_path, held, action);
      case Attempt::kStaleRemoved: continue;
      case Attempt::kCannotCreate: return FailErrno("create lock for " + path, errno);
      case Attempt::kBusy: break;
    }
    if (timing.stop.stop_requested()) return Failf("cancelled waiting for the lock of {}", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(timing.wait_ms));
  }
  return Failf("timeout acquiring lock for {}", path);
}

bool IsStoreLockFile(const std::string& path) {
  if (!path.ends_with(".lock")) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  char head[kMarker.size()];
  ssize_t n = ::read(fd.get(), head, sizeof head);
  return n == static_cast<ssize_t>(kMarker.size()) &&
         std::string_view(head, sizeof head) == kMarker;
}

Status WithFileLock(const DataPaths& paths, const std::string& path,
                    const std::function<Status()>& action) {
  return WithFileLockTimed(paths, path, action, LockTiming{});
}

namespace {

// True when the descriptor is still the file the path names: a holder that released the lock
// may have removed the name (or another process made a new file under it) while we waited.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// Locks the file at path; nothing when wait is false and another holds it.
Result<std::optional<UniqueFd>> LockNamed(const std::string& path, bool wait) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return FailErrno("open lock " + path, errno);
    while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && !wait) return std::optional<UniqueFd>();
      if (errno != EINTR) return FailErrno("lock " + path, errno);
    }
    if (StillNamed(fd.get(), path)) return std::optional<UniqueFd>(std::move(fd));
  }
}

}  // namespace

bool RemoveFreeLock(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // A process that opened the file but has not locked it yet finds the name gone once it has
  // the lock, and starts again with a new file.
  return StillNamed(fd.get(), lock_path) && ::unlink(lock_path.c_str()) == 0;
}

Result<ExclusiveLock> ExclusiveLock::Acquire(const std::string& path) {
  auto fd = QUIREVO_TRY(LockNamed(path, true));
  // A waiting lock comes back only once it holds the file.
  if (!fd.has_value()) return Fail("lock " + path + ": not acquired");
  return ExclusiveLock(path, std::move(*fd));
}

Result<std::optional<ExclusiveLock>> ExclusiveLock::TryAcquire(const std::string& path) {
  auto fd = QUIREVO_TRY(LockNamed(path, false));
  if (!fd) return std::optional<ExclusiveLock>();
  return std::optional<ExclusiveLock>(ExclusiveLock(path, std::move(*fd)));
}

ExclusiveLock::~ExclusiveLock() {
  // The name goes while the lock is still held, so it never removes a later holder's file.
  if (fd_) ::unlink(path_.c_str());
}

}  // namespace quirevo
