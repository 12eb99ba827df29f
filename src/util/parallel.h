// The process's one pool of worker threads for indexing and model calls. Every list of jobs,
// however deeply nested (files of a request, segments of a file, summaries of its pieces), runs
// on the same fixed set of threads, so the number of threads stays bounded under any load.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "util/error.h"

namespace quirevo {

inline constexpr size_t kDefaultWorkerThreads = 20;

// A pool of at most max_threads threads, started on demand and kept until the process ends.
// The process has one (ProcessWorkerPool); tests make their own.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  void SetMaxThreads(size_t max_threads);
  size_t Threads() const;  // threads started so far
  // See RunLimited.
  Status Run(size_t count, size_t limit, const std::function<void(size_t)>& job,
             std::stop_token stop = {});

 private:
  class State;
  std::shared_ptr<State> state_;
};

WorkerPool& ProcessWorkerPool();

// Sets the number of pool threads; takes effect for threads started afterwards (they start
// on demand). Called once at start, before any work is run.
void ConfigureWorkerPool(size_t threads);

// Threads the pool has started so far (they stay until the process ends).
size_t WorkerPoolThreads();

// Calls job(i) for every i in [0, count), no more than `limit` at a time, on the pool's threads
// and the calling thread, and returns when every started job has finished. Each job writes only
// its own result slot. The calling thread works through its own list while it waits, so a job
// that runs a nested list never waits for threads the pool does not have, and a pool that
// cannot start any thread still runs everything on the caller.
//
// A job that throws does not stop the others; the first exception is returned as an error
// ("job failed: ...") once all jobs have finished. When `stop` is requested, jobs that have
// not started are skipped and the result is "cancelled". Without a stop token, a list run from
// inside a job inherits the stop token of that job's list. The token stops only the list: a job
// that waits or calls the model is given its request's token by its caller.
Status RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job,
                  std::stop_token stop = {});

}  // namespace quirevo
