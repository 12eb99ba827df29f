#include "util/parallel.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quirevo {

void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  if (limit == 0) limit = 1;
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return running < limit; });
      ++running;
    }
    threads.emplace_back([&, i] {
      job(i);
      std::lock_guard lock(mutex);
      --running;
      changed.notify_all();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace quirevo
