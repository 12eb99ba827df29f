// The process-wide cap on upstream model calls in flight. Indexing of many files by many
// requests at once would otherwise open as many upstream calls as there are jobs.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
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

// A share of the cap for one kind of work: at most Places() of its calls in flight at once,
// however many places the cap has free. A call takes a place of its share, then one of the cap.
// Thread-safe.
class UpstreamCallShare {
 public:
  explicit UpstreamCallShare(size_t places) : places_(std::max<size_t>(places, 1)) {}
  UpstreamCallShare(const UpstreamCallShare&) = delete;
  UpstreamCallShare& operator=(const UpstreamCallShare&) = delete;

  // A place of the share, held for the lifetime of the object (an empty one holds none).
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      std::swap(share_, other.share_);
      return *this;
    }
    ~Place();

   private:
    friend class UpstreamCallShare;
    UpstreamCallShare* share_ = nullptr;
  };

  size_t Places() const { return places_; }
  // Calls of the share in flight now and the most seen at once (for tests and benchmarks).
  size_t InFlight() const;
  size_t Peak() const;
  // Waits for a free place of the share; fails with "cancelled" when stop is requested first.
  Result<Place> Acquire(std::stop_token stop);

 private:
  void Release();

  const size_t places_;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  size_t in_flight_ = 0;
  size_t peak_ = 0;
};

// The places of the cap that background work may take: a quarter, at least one.
inline size_t BackgroundCallPlaces(size_t cap) { return std::max<size_t>(cap / 4, 1); }

// Calls in flight now and the most seen at once since start (for tests and benchmarks).
size_t UpstreamCallsInFlight();
size_t UpstreamCallsPeak();

}  // namespace quirevo
