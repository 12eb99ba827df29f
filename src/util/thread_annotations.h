// Thread-safety annotations the compiler checks: which mutex guards a member (GUARDED_BY),
// which a function needs held (REQUIRES) or must not hold (EXCLUDES), and which functions and
// scoped objects take and give one back. Under clang with -Wthread-safety (the lint build) a
// guarded member touched without its mutex is a finding; under g++ the macros expand to nothing.
// libstdc++'s std::mutex carries no such attributes, so guarded state uses Mutex and MutexLock
// below, which do. Both are as thread-safe as std::mutex and std::lock_guard.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUIREVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUIREVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUIREVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUIREVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUIREVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUIREVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUIREVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUIREVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUIREVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUIREVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUIREVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUIREVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quirevo {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quirevo
