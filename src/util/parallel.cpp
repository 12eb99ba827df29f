#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quirevo {

void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  // A fixed crew of threads takes the jobs in index order, so jobs start in order, no more than
  // `limit` run at once, and no thread is started per job.
  size_t crew = std::min(count, std::max<size_t>(limit, 1));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(crew - 1);
  for (size_t t = 1; t < crew; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

}  // namespace quirevo
