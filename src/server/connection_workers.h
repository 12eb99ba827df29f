// A bounded crew of threads with a bounded queue for the connection layer. Threads start when
// work needs them, up to a fixed number, and end after a while without work. A thread that
// cannot be started (the system's task or memory limit) leaves the work to the threads that
// exist, or refuses it; it never ends the process. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quirevo {

class ConnectionWorkers {
 public:
  using Task = std::move_only_function<void()>;

  // max_threads >= 1; max_queued: tasks that may wait when every thread is busy.
  ConnectionWorkers(size_t max_threads, size_t max_queued,
                    std::chrono::seconds idle_exit = std::chrono::seconds(30));
  // Waits for the running and queued tasks to finish.
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Takes the task (moving it out of task) when a thread can run it now or the queue has room;
  // returns false and leaves task untouched otherwise.
  bool TrySubmit(Task& task);

  size_t Threads() const;
  size_t Busy() const;
  // Times a thread could not be started since the pool was made.
  size_t StartFailures() const;

 private:
  void Loop();
  bool StartThread();  // under mutex_

  const size_t max_threads_;
  const size_t max_queued_;
  const std::chrono::seconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t busy_ = 0;
  size_t start_failures_ = 0;
  std::chrono::steady_clock::time_point last_failure_log_{};
  bool stopping_ = false;
};

}  // namespace quirevo
