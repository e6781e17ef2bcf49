// The exit's IP Helper change notifications: interface, address and route registrations
// for several watches at once, each one cancelled with its notifier.
#include <gtest/gtest.h>

#include <atomic>

#include "ternwick/physical/watch.h"

namespace velora::ternwick::physical {
namespace {

TEST(WindowsNetworkChangesTest, WatchesSubscribeTogetherAndUnsubscribeAlone) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 3; ++round) {
    Result<std::unique_ptr<ChangeNotifier>> first = subscribeNetworkChanges([wakes] { ++*wakes; });
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<std::unique_ptr<ChangeNotifier>> second = subscribeNetworkChanges([wakes] { ++*wakes; });
    ASSERT_TRUE(second.ok()) << second.error().message();
    first->reset();  // cancels its three registrations, waiting for a wake in progress
    second->reset();
  }
}

}  // namespace
}  // namespace velora::ternwick::physical
