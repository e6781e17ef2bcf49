// The IP Helper route and interface notifications: the watch registers both and its
// destructor cancels them, after which no change reaches the owner.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/tunnel/session/route_change_watch.h"

namespace velora {
namespace {

TEST(WindowsRouteChangeWatchTest, StartsAndStopsRepeatedly) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 3; ++round) {
    Result<std::unique_ptr<RouteChangeWatch>> watch = StartRouteChangeWatch([calls] { ++*calls; });
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    ASSERT_NE(*watch, nullptr);
    watch->reset();  // cancels both registrations, waiting for a call in progress
  }
}

}  // namespace
}  // namespace velora
