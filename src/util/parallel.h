// Runs jobs on worker threads: a bounded crew for a list of jobs, and a cache of idle threads
// that every crew borrows from, so a busy server does not start and end a thread per job.
#pragma once

#include <cstddef>
#include <functional>

namespace quirevo {

// Calls job(i) for every i in [0, count) on separate threads, never more than limit at a time,
// and returns when all have finished. Each job writes only its own result slot. The calling
// thread takes part; the others come from the thread cache.
void RunLimited(size_t count, size_t limit, const std::function<void(size_t)>& job);

// Runs the task on an idle thread of the cache, or on a new thread when none is idle. The
// thread returns to the cache afterwards and ends after a minute without work.
void RunOnCachedThread(std::function<void()> task);

}  // namespace quirevo
