#include "server/connection_workers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace quirevo {
namespace {

// Threads kept waiting when there is no work, so a quiet server answers without starting one.
constexpr size_t kKeepIdle = 2;

// The lowest address of the calling thread's stack, or 0 when it cannot be told.
uintptr_t StackLow() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int rc = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : 0;
}

// Gives the pages of the thread's stack below the current frame back to the system. A request
// that ran deep (a long path through the library's recursive regular expressions, a deeply
// nested document) would otherwise leave megabytes of stack resident in every worker it ran on
// for as long as the worker lives; the system does the same for a thread that ends.
[[gnu::noinline]] void ReleaseUnusedStack(uintptr_t low) {
  static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Room for this frame, the wait and a signal handler.
  constexpr uintptr_t kKeep = uintptr_t{64} * 1024;
  char here = 0;
  auto top = reinterpret_cast<uintptr_t>(&here);
  if (low == 0 || top < low + kKeep + kPage) return;
  uintptr_t end = (top - kKeep) & ~(kPage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the stack's address, computed as a number
  ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

}  // namespace

ConnectionWorkers::ConnectionWorkers(size_t max_threads, size_t max_queued,
                                     std::chrono::seconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      idle_exit_(idle_exit) {}

ConnectionWorkers::~ConnectionWorkers() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool ConnectionWorkers::StartThread() {
  try {
    std::thread([this] { Loop(); }).detach();
    ++threads_;
    return true;
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc
    ++start_failures_;
    // Under a task or memory limit this happens for every connection; one line in a while says
    // enough.
    auto now = std::chrono::steady_clock::now();
    if (now - last_failure_log_ >= std::chrono::seconds(10)) {
      last_failure_log_ = now;
      Logf("[SERVER] cannot start a connection worker ({} running, {} failures so far): {}",
           threads_, start_failures_, e.what());
    }
    return false;
  }
}

bool ConnectionWorkers::TrySubmit(Task& task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // Threads not running a task (waiting, or just started) take the queued tasks first.
  size_t free_threads = threads_ - busy_;
  bool runs_now = free_threads > queue_.size() || (threads_ < max_threads_ && StartThread());
  if (!runs_now) {
    size_t waiting = queue_.size() - std::min(queue_.size(), free_threads);
    if (threads_ == 0 || waiting >= max_queued_) return false;
  }
  queue_.push_back(std::move(task));
  work_.notify_one();
  return true;
}

void ConnectionWorkers::Loop() {
  const uintptr_t stack_low = StackLow();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      bool woken =
          work_.wait_for(lock, idle_exit_, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        if (stopping_ || (!woken && threads_ > kKeepIdle)) break;
        continue;
      }
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that escapes must not take the thread along.
    }
    task = nullptr;
    lock.lock();
    --busy_;
    if (queue_.empty()) {
      lock.unlock();
      ReleaseUnusedStack(stack_low);
      lock.lock();
    }
  }
  if (--threads_ == 0) ended_.notify_all();
}

size_t ConnectionWorkers::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t ConnectionWorkers::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

size_t ConnectionWorkers::StartFailures() const {
  std::lock_guard lock(mutex_);
  return start_failures_;
}

}  // namespace quirevo
