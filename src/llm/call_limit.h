// The process-wide cap on upstream model calls in flight. Indexing of many files by many
// requests at once would otherwise open as many upstream calls as there are jobs.
#pragma once

#include <cstddef>
#include <stop_token>
#include <utility>

#include "util/error.h"

namespace quirevo {

inline constexpr size_t kDefaultUpstreamCalls = 20;

// Sets the cap (at least 1). Called once at start.
void ConfigureUpstreamCalls(size_t limit);

// The cap: how many calls a list of model calls (files of a request, segments or pieces of a
// file) may usefully start at once.
size_t UpstreamCallLimit();

// A place among the calls in flight, held for the lifetime of the object.
class UpstreamCallSlot {
 public:
  UpstreamCallSlot() = default;
  UpstreamCallSlot(UpstreamCallSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  UpstreamCallSlot& operator=(UpstreamCallSlot&&) = delete;
  ~UpstreamCallSlot();

 private:
  friend Result<UpstreamCallSlot> AcquireUpstreamCall(std::stop_token stop);
  bool held_ = false;
};

// Waits for a free place; fails with "cancelled" when stop is requested first.
Result<UpstreamCallSlot> AcquireUpstreamCall(std::stop_token stop);

// Calls in flight now and the most seen at once since start (for tests and benchmarks).
size_t UpstreamCallsInFlight();
size_t UpstreamCallsPeak();

}  // namespace quirevo
