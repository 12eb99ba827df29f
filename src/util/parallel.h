// Runs a list of jobs on a bounded crew of worker threads. Crews borrow their threads from a
// process-wide cache of idle threads, so a busy server does not start and end threads per list.
#pragma once

#include <cstddef>
#include <functional>

namespace quirevo {

// Calls job(i) for every i in [0, count) on separate threads, never more than limit at a time,
// and returns when all have finished. Each job writes only its own result slot. The calling
// thread takes part; the others come from the thread cache.
void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job);

}  // namespace quirevo
