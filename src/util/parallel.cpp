#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quirevo {
namespace {

class ThreadCache {
 public:
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Parked* worker = idle_.back();
        idle_.pop_back();
        worker->task = std::move(task);
        worker->wake.notify_one();
        return;
      }
    }
    std::thread([this, task = std::move(task)]() mutable { Loop(std::move(task)); }).detach();
  }

 private:
  // A thread waiting for work; it lives on that thread's stack.
  struct Parked {
    std::function<void()> task;
    std::condition_variable wake;
  };

  void Loop(std::function<void()> task) {
    Parked self;
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock lock(mutex_);
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&self);
      if (!self.wake.wait_for(lock, kIdleTime, [&] { return self.task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  static constexpr size_t kMaxIdle = 128;
  static constexpr auto kIdleTime = std::chrono::seconds(60);
  std::mutex mutex_;
  std::vector<Parked*> idle_;
};

// Runs the task on an idle thread of the cache, or on a new thread when none is idle. The
// thread returns to the cache afterwards and ends after a minute without work.
void RunOnCachedThread(std::function<void()> task) {
  // Never destroyed: parked threads may still wait on it while the process exits.
  static auto* cache = new ThreadCache;
  cache->Run(std::move(task));
}

}  // namespace

void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  // A fixed crew takes the jobs in index order, so jobs start in order, no more than `limit`
  // run at once, and no thread is started per job.
  size_t crew = std::min(count, std::max<size_t>(limit, 1));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  // The last helper signals under the lock, so the waiting caller cannot return (and free
  // these variables) while a helper still touches them.
  std::mutex mutex;
  std::condition_variable finished;
  size_t helpers = crew - 1;
  for (size_t t = 1; t < crew; ++t) {
    RunOnCachedThread([&] {
      work();
      std::lock_guard lock(mutex);
      if (--helpers == 0) finished.notify_all();
    });
  }
  work();
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return helpers == 0; });
}

}  // namespace quirevo
