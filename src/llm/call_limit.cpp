#include "llm/call_limit.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quirevo {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable_any freed;
  size_t limit = kDefaultUpstreamCalls;
  size_t in_flight = 0;
  size_t peak = 0;
};

Gate& TheGate() {
  // Never destroyed: calls on detached threads may still end while the process exits.
  static auto* gate = new Gate;
  return *gate;
}

}  // namespace

void ConfigureUpstreamCalls(size_t limit) {
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  g.limit = std::max<size_t>(limit, 1);
  g.freed.notify_all();
}

UpstreamCallSlot::~UpstreamCallSlot() {
  if (!held_) return;
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  --g.in_flight;
  g.freed.notify_one();
}

Result<UpstreamCallSlot> AcquireUpstreamCall(std::stop_token stop) {
  Gate& g = TheGate();
  std::unique_lock lock(g.mutex);
  // A free slot is taken at once; only a wait registers with the stop.
  if (g.in_flight >= g.limit &&
      !g.freed.wait(lock, std::move(stop), [&] { return g.in_flight < g.limit; })) {
    return Fail("cancelled");
  }
  ++g.in_flight;
  g.peak = std::max(g.peak, g.in_flight);
  UpstreamCallSlot slot;
  slot.held_ = true;
  return slot;
}

size_t UpstreamCallsInFlight() {
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  return g.in_flight;
}

size_t UpstreamCallsPeak() {
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  return g.peak;
}

}  // namespace quirevo
