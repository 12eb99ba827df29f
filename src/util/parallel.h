// Runs jobs on their own threads, at most `limit` at once, started in index order.
#pragma once

#include <cstddef>
#include <functional>

namespace quirevo {

// Calls job(i) for every i in [0, count) on separate threads, never more than limit at a time,
// and returns when all have finished. Each job writes only its own result slot.
void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job);

}  // namespace quirevo
