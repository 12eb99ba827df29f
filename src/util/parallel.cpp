#include "util/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.h"

namespace quirevo {
namespace {

// The stop token of the list whose job runs on this thread (none outside a job), so that a list
// started inside a job without a token of its own inherits it. Only the thread knows which job
// it runs, so this is the one piece of per-thread state the pool keeps; nothing outside the pool
// reads it (callers hand their stop token to whatever waits).
thread_local std::stop_token running_list_stop;

// One call of RunLimited. It lives on the caller's stack; the caller returns only when every
// claimed job has finished, and the pool drops the list from its queue once every job is
// claimed, so no thread touches it afterwards. All counters are guarded by the pool's mutex.
struct Batch {
  size_t count = 0;
  size_t limit = 1;
  const std::function<void(size_t)>* job = nullptr;
  std::stop_token stop;
  size_t next = 0;      // first job not claimed yet
  size_t running = 0;   // claimed and not finished
  size_t finished = 0;  // jobs that ran or were skipped
  bool cancelled = false;
  std::optional<Error> failure;     // the first exception a job threw
  std::condition_variable changed;  // a job of this list finished
};

}  // namespace

class WorkerPool::State : public std::enable_shared_from_this<WorkerPool::State> {
 public:
  void SetMaxThreads(size_t n) {
    std::lock_guard lock(mutex_);
    max_threads_ = n;
  }

  size_t Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  void Run(Batch& batch) {
    std::unique_lock lock(mutex_);
    open_.push_back(&batch);
    size_t helpers = std::min(batch.count, batch.limit) - 1;
    StartThreads(lock, helpers);
    if (helpers > 0) work_.notify_all();
    while (batch.finished < batch.count) {
      if (auto i = Claim(batch)) {
        RunClaimed(lock, batch, *i);
      } else if (batch.finished < batch.count) {
        batch.changed.wait(lock);
      }
    }
    std::erase(open_, &batch);
  }

 private:
  // Takes the next job of the list when the list is below its limit; a stopped list gives up
  // its unclaimed jobs. Called with the mutex held.
  std::optional<size_t> Claim(Batch& batch) {
    if (batch.next < batch.count && batch.stop.stop_requested()) {
      batch.finished += batch.count - batch.next;
      batch.next = batch.count;
      batch.cancelled = true;
      std::erase(open_, &batch);
      batch.changed.notify_all();
      return std::nullopt;
    }
    if (batch.next >= batch.count || batch.running >= batch.limit) return std::nullopt;
    size_t i = batch.next++;
    ++batch.running;
    if (batch.next == batch.count) std::erase(open_, &batch);
    return i;
  }

  // Runs one claimed job without the mutex and records how it ended.
  void RunClaimed(std::unique_lock<std::mutex>& lock, Batch& batch, size_t i) {
    lock.unlock();
    std::optional<Error> failure;
    std::stop_token outer = std::exchange(running_list_stop, batch.stop);
    try {
      (*batch.job)(i);
    } catch (const std::exception& e) {
      failure = Error{std::string("job failed: ") + e.what()};
    } catch (...) {
      failure = Error{"job failed: unknown exception"};
    }
    running_list_stop = std::move(outer);
    lock.lock();
    --batch.running;
    ++batch.finished;
    if (failure && !batch.failure) batch.failure = std::move(failure);
    // The owner may be waiting for the end or for a free place under the limit; a worker
    // may be waiting for the free place as well.
    batch.changed.notify_all();
    if (batch.next < batch.count) work_.notify_one();
  }

  // Starts threads until `wanted` are idle or the maximum is reached. A thread that cannot be
  // started (task or memory limit) is not an error: the callers do the work themselves.
  void StartThreads(std::unique_lock<std::mutex>& lock, size_t wanted) {
    (void)lock;
    while (idle_ < wanted && threads_ < max_threads_) {
      try {
        // The thread owns a share of the state, so a pool object may go while it waits.
        std::thread([self = shared_from_this()] { self->Loop(); }).detach();
      } catch (const std::system_error& e) {
        Logf("worker pool: cannot start a thread ({} running): {}", threads_, e.what());
        return;
      }
      ++threads_;
      ++idle_;
    }
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Batch* batch = nullptr;
      std::optional<size_t> i;
      // Claim may drop the list it looks at from open_, so walk by position.
      for (size_t k = 0; k < open_.size();) {
        Batch* b = open_[k];
        size_t before = open_.size();
        i = Claim(*b);
        if (i) {
          batch = b;
          break;
        }
        if (open_.size() == before) ++k;
      }
      if (batch == nullptr || !i) {
        work_.wait(lock);
        continue;
      }
      --idle_;
      RunClaimed(lock, *batch, *i);
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a list has a job to claim
  std::vector<Batch*> open_;      // lists with unclaimed jobs, oldest first
  size_t max_threads_ = kDefaultWorkerThreads;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

WorkerPool::WorkerPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->SetMaxThreads(max_threads);
}

void WorkerPool::SetMaxThreads(size_t max_threads) { state_->SetMaxThreads(max_threads); }

size_t WorkerPool::Threads() const { return state_->Threads(); }

Status WorkerPool::Run(size_t count, size_t limit, const std::function<void(size_t)>& job,
                       std::stop_token stop) {
  if (count == 0) return Ok();
  Batch batch;
  batch.count = count;
  batch.limit = std::max<size_t>(limit, 1);
  batch.job = &job;
  batch.stop = stop.stop_possible() ? std::move(stop) : running_list_stop;
  state_->Run(batch);
  if (batch.failure) return std::unexpected(*batch.failure);
  if (batch.cancelled) return Fail("cancelled");
  return Ok();
}

WorkerPool& ProcessWorkerPool() {
  // Never destroyed: requests on other threads may still use it while the process exits.
  static auto* pool = new WorkerPool(kDefaultWorkerThreads);
  return *pool;
}

void ConfigureWorkerPool(size_t threads) { ProcessWorkerPool().SetMaxThreads(threads); }

size_t WorkerPoolThreads() { return ProcessWorkerPool().Threads(); }

Status RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job,
                  std::stop_token stop) {
  return ProcessWorkerPool().Run(count, limit, job, std::move(stop));
}

}  // namespace quirevo
