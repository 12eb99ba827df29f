#include "llm/call_limit.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace quirevo {
namespace {

// One call waiting for a place. A place that frees is handed to the longest waiter, so a file's
// last calls are not overtaken by calls that started later: the calls of a wide indexing run
// finish in about the order they were asked for, and none is left for an extra round at the end.
struct Waiter {
  std::condition_variable_any granted_cv;
  bool granted = false;
};

struct Gate {
  std::mutex mutex;
  size_t limit = kDefaultUpstreamCalls;
  size_t in_flight = 0;
  size_t peak = 0;
  std::list<Waiter*> waiting;  // oldest first

  // Hands free places to the oldest waiters. Called with the mutex held.
  void Grant() {
    while (in_flight < limit && !waiting.empty()) {
      Waiter* w = waiting.front();
      waiting.pop_front();
      ++in_flight;
      peak = std::max(peak, in_flight);
      w->granted = true;
      w->granted_cv.notify_one();
    }
  }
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
  g.Grant();
}

size_t UpstreamCallLimit() {
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  return g.limit;
}

UpstreamCallSlot::~UpstreamCallSlot() {
  if (!held_) return;
  Gate& g = TheGate();
  std::lock_guard lock(g.mutex);
  --g.in_flight;
  g.Grant();
}

Result<UpstreamCallSlot> AcquireUpstreamCall(std::stop_token stop) {
  Gate& g = TheGate();
  std::unique_lock lock(g.mutex);
  UpstreamCallSlot slot;
  // A free place is taken at once unless others wait for one; only a wait registers with the
  // stop.
  if (g.in_flight < g.limit && g.waiting.empty()) {
    ++g.in_flight;
    g.peak = std::max(g.peak, g.in_flight);
    slot.held_ = true;
    return slot;
  }
  Waiter self;
  auto place = g.waiting.insert(g.waiting.end(), &self);
  if (!self.granted_cv.wait(lock, std::move(stop), [&] { return self.granted; })) {
    g.waiting.erase(place);
    return Fail("cancelled", ErrorKind::kCancelled);
  }
  slot.held_ = true;
  return slot;
}

UpstreamCallShare::Place::~Place() {
  if (share_ != nullptr) share_->Release();
}

size_t UpstreamCallShare::InFlight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

size_t UpstreamCallShare::Peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

Result<UpstreamCallShare::Place> UpstreamCallShare::Acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, std::move(stop), [&] { return in_flight_ < places_; })) {
    return Fail("cancelled", ErrorKind::kCancelled);
  }
  ++in_flight_;
  peak_ = std::max(peak_, in_flight_);
  Place place;
  place.share_ = this;
  return place;
}

void UpstreamCallShare::Release() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  freed_.notify_one();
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
