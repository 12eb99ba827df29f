#include "util/parallel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quirevo {
namespace {

using namespace std::chrono_literals;

void NoteMost(std::atomic<int>& running, std::atomic<int>& most) {
  int now = ++running;
  for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
  }
}

// Each job runs exactly once, never more than the limit at once, and a list started inside a
// job (files, then their segments) finishes even while the outer list holds every thread.
TEST(RunLimited, EveryJobOnceWithinTheLimitAlsoWhenNested) {
  for (int round = 0; round < 3; ++round) {
    constexpr size_t kOuter = 6, kInner = 30, kLimit = 4;
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    std::atomic<int> running{0}, most{0};
    auto ran = RunLimited(kOuter, kLimit, [&](size_t i) {
      auto inner = RunLimited(kInner, kLimit, [&](size_t j) {
        NoteMost(running, most);
        std::this_thread::sleep_for(200us);
        ++runs[i * kInner + j];
        --running;
      });
      EXPECT_TRUE(inner.has_value());
    });
    EXPECT_TRUE(ran.has_value());
    for (size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << k;
    EXPECT_LE(most.load(), static_cast<int>(kLimit * kLimit));
    EXPECT_GT(most.load(), 1);
  }
  EXPECT_TRUE(RunLimited(0, 4, [](size_t) { FAIL() << "no job expected"; }).has_value());
}

// Nested lists under many callers at once never start more threads than the pool has, and the
// jobs running at once stay within the pool's threads plus the callers that wait.
TEST(WorkerPool, NestedListsOfManyCallersShareTheFixedThreads) {
  constexpr size_t kThreads = 5, kCallers = 4, kOuter = 20, kInner = 20;
  WorkerPool pool(kThreads);
  std::atomic<int> running{0}, most{0}, runs{0};
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      auto ran = pool.Run(kOuter, 20, [&](size_t) {
        auto inner = pool.Run(kInner, 20, [&](size_t) {
          NoteMost(running, most);
          std::this_thread::sleep_for(100us);
          ++runs;
          --running;
        });
        EXPECT_TRUE(inner.has_value());
      });
      EXPECT_TRUE(ran.has_value());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), static_cast<int>(kCallers * kOuter * kInner));
  EXPECT_LE(pool.Threads(), kThreads);
  EXPECT_LE(most.load(), static_cast<int>(kThreads + kCallers));
}

// A pool of one thread with lists nested three deep: every waiting caller works through its
// own list, so nothing waits for a thread that is not there.
TEST(WorkerPool, DeepNestingOnOneThreadFinishes) {
  WorkerPool pool(1);
  std::atomic<int> runs{0};
  auto ran = pool.Run(4, 4, [&](size_t) {
    (void)pool.Run(4, 4, [&](size_t) { (void)pool.Run(4, 4, [&](size_t) { ++runs; }); });
  });
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(runs.load(), 64);
  EXPECT_LE(pool.Threads(), 1u);
}

// A throwing job neither ends the process nor stops the other jobs; the error comes back after
// all of them have finished, whether the throw lands on a pool thread or on the caller.
TEST(WorkerPool, ThrowingJobsAreReportedAfterAllFinished) {
  struct Case {
    const char* name;
    std::set<size_t> throwing;
    bool bad_alloc;
  };
  const Case cases[] = {
      {"one job of many", {7}, false},
      {"every job", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
      {"allocation failure", {3}, true},
  };
  WorkerPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kJobs = 12;
    std::atomic<int> finished{0};
    std::atomic<bool> caller_threw{false};
    const auto caller = std::this_thread::get_id();
    auto ran = pool.Run(kJobs, 4, [&](size_t i) {
      std::this_thread::sleep_for(2ms);
      if (c.throwing.contains(i)) {
        if (std::this_thread::get_id() == caller) caller_threw = true;
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("boom " + std::to_string(i));
      }
      // The caller's stack must still be there for the jobs that end later.
      std::this_thread::sleep_for(5ms);
      ++finished;
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().message.starts_with("job failed: ")) << ran.error().message;
    if (c.bad_alloc) {
      EXPECT_NE(ran.error().message.find("bad_alloc"), std::string::npos);
    }
    EXPECT_EQ(finished.load(), static_cast<int>(kJobs - c.throwing.size()));
    if (c.throwing.size() == kJobs) {
      EXPECT_TRUE(caller_threw.load());
    }
  }
}

// Once the stop token is requested, jobs not yet started are skipped and the list reports
// "cancelled"; lists started inside its jobs inherit the token.
TEST(WorkerPool, StopSkipsJobsNotStartedAlsoInNestedLists) {
  WorkerPool pool(2);
  {
    SCOPED_TRACE("flat list");
    std::stop_source stop;
    std::atomic<int> runs{0};
    auto ran = pool.Run(
        100, 1,
        [&](size_t i) {
          ++runs;
          if (i == 2) stop.request_stop();
        },
        stop.get_token());
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "cancelled");
    EXPECT_EQ(runs.load(), 3);
  }
  {
    SCOPED_TRACE("nested list inherits the token");
    std::stop_source stop;
    std::atomic<int> inner_runs{0};
    std::atomic<bool> inner_cancelled{false};
    auto ran = pool.Run(
        1, 1,
        [&](size_t) {
          stop.request_stop();
          auto inner = pool.Run(50, 4, [&](size_t) { ++inner_runs; });
          inner_cancelled = !inner && inner.error().message == "cancelled";
        },
        stop.get_token());
    EXPECT_TRUE(ran.has_value());  // its only job had started before the stop
    EXPECT_TRUE(inner_cancelled.load());
    EXPECT_EQ(inner_runs.load(), 0);
  }
  {
    SCOPED_TRACE("the token ends with its list");
    std::atomic<int> runs{0};
    auto ran = pool.Run(10, 4, [&](size_t) { ++runs; });
    EXPECT_TRUE(ran.has_value());
    EXPECT_EQ(runs.load(), 10);
  }
}

// When no thread can be started (address space or task limit reached), the caller runs every
// job itself instead of ending the process.
TEST(WorkerPool, NoThreadCanStartSoTheCallerRunsEverything) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit cannot be set under AddressSanitizer";
#else
  // A fresh process: a forked one would reuse the stacks of this process's ended threads.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkerPool pool(8);
        // Room for small allocations, none for a thread stack.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
        setrlimit(RLIMIT_AS, &limit);
        const auto caller = std::this_thread::get_id();
        std::atomic<int> on_caller{0};
        auto ran = pool.Run(50, 8, [&](size_t) {
          if (std::this_thread::get_id() == caller) ++on_caller;
        });
        std::_Exit(ran.has_value() && on_caller == 50 && pool.Threads() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
#endif
}

}  // namespace
}  // namespace quirevo
