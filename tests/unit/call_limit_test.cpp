// The cap on upstream calls in flight and the share of it that background work keeps to.
#include "llm/call_limit.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <vector>

#include "llm/client.h"

namespace quirevo {
namespace {

TEST(BackgroundCallPlaces, AQuarterOfTheCapAtLeastOne) {
  struct Case {
    size_t cap;
    size_t want;
  };
  for (const Case& c :
       {Case{1, 1}, Case{3, 1}, Case{4, 1}, Case{8, 2}, Case{20, 5}, Case{200, 50}}) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(BackgroundCallPlaces(c.cap), c.want);
  }
}

TEST(UpstreamCallShare, HoldsAtMostItsPlacesAndHandsOnAFreedOne) {
  UpstreamCallShare share(2);
  std::vector<UpstreamCallShare::Place> held;
  for (int i = 0; i < 2; ++i) {
    auto place = share.Acquire({});
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  EXPECT_EQ(share.InFlight(), 2u);
  // A third waits until one of the two is given back.
  auto third = std::async(std::launch::async, [&] { return share.Acquire({}).has_value(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.pop_back();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(share.Peak(), 2u);
}

TEST(UpstreamCallShare, AWaitEndsWhenStopped) {
  UpstreamCallShare share(1);
  auto first = share.Acquire({});
  ASSERT_TRUE(first);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return share.Acquire(stop.get_token()); });
  stop.request_stop();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cancelled");
  EXPECT_EQ(share.InFlight(), 1u);
}

TEST(ClientCallWidth, TheShareNarrowsTheCap) {
  ConfigureUpstreamCalls(8);
  Client client("http://127.0.0.1:1", "", "m");
  EXPECT_EQ(client.CallWidth(), 8u);
  Client shared = client.WithShare(std::make_shared<UpstreamCallShare>(2));
  EXPECT_EQ(shared.CallWidth(), 2u);
  // Copies made for a request keep the share.
  EXPECT_EQ(shared.WithStop({}).WithContextTokens(1000).CallWidth(), 2u);
  EXPECT_EQ(client.WithShare(std::make_shared<UpstreamCallShare>(50)).CallWidth(), 8u);
  ConfigureUpstreamCalls(kDefaultUpstreamCalls);
}

}  // namespace
}  // namespace quirevo
