/*
 * Tests the mailbox on its own and the watch against a fake machine whose tables can be edited
 * while the watch runs. Each edit is made under the fake's lock, then the test waits for the
 * classified change in the mailbox. The fake sends no notifications, so the watch's tick is what
 * has to find the edits.
 */
#include "ternwick/physical/watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

using EC = EnvironmentChange;

TEST(ChangeMailboxTest, UnreadNetworkChangeIsNeverReplaced) {
  struct row {
    std::vector<EC> published;
    EC want;
  } rows[] = {
      {{EC::kVpnChanged, EC::kNetworkChanged}, EC::kNetworkChanged},
      {{EC::kNetworkChanged, EC::kVpnChanged}, EC::kNetworkChanged},
      {{EC::kVpnChanged, EC::kVpnChanged}, EC::kVpnChanged},
  };
  for (const row& r : rows) {
    ChangeMailbox box;
    for (EC c : r.published) box.publish(c);
    EXPECT_EQ(box.TryReceive(), r.want);
    // The first read empties the slot, so two published values still give just one.
    EXPECT_EQ(box.TryReceive(), std::nullopt);
  }
  EXPECT_STREQ(environmentChangeText(EC::kNetworkChanged), "network_changed");
  EXPECT_STREQ(environmentChangeText(EC::kVpnChanged), "vpn_changed");
}

// A machine whose tables the test edits; reads are counted.
class editableSystem : public SystemNetwork {
 public:
  std::mutex mu;
  std::vector<Adapter> adapters;
  std::vector<RouteRow> routes;
  bool routesFail = false;
  // Atomic because the watch thread increments it while the test reads it without taking mu.
  std::atomic<int> reads{0};

  // Starts with a hardware adapter at index 2 and a software one at index 9, both up, and one
  // default route through the hardware adapter.
  editableSystem() {
    Adapter phy;
    phy.name = "eth0";
    phy.index4 = phy.index6 = 2;
    phy.up = true;
    phy.hardware = true;
    phy.addresses = {{netstack::Address::Parse("192.0.2.5"), 24, true}};
    Adapter vpn = phy;
    vpn.name = "vpn0";
    vpn.index4 = vpn.index6 = 9;
    vpn.hardware = false;
    vpn.addresses = {{netstack::Address::Parse("10.9.0.2"), 24, true}};
    adapters = {phy, vpn};
    routes = {{2, netstack::Address::Parse("0.0.0.0"), 0, netstack::Address::Parse("192.0.2.1"), 0}};
  }
  Result<std::vector<Adapter>> Adapters() override {
    ++reads;
    std::lock_guard lock(mu);
    return adapters;
  }
  Result<std::vector<RouteRow>> Routes() override {
    std::lock_guard lock(mu);
    if (routesFail) return exitcodes::kPhysicalNetworkUnavailable;
    return routes;
  }
  Error BindInterface(intptr_t, const Profile&) override { return {}; }
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these values an edit is found after roughly 40 + 10 ms, instead of the default 5 s +
    // 200 ms.
    timings_.tick = std::chrono::milliseconds(40);
    timings_.debounce = std::chrono::milliseconds(10);
  }
  std::optional<EC> next(ChangeMailbox& box) {
    // The limit of 3 s turns a change that is never published into a failed comparison instead of
    // a hang.
    return box.Receive(Context::WithTimeout(Context::Background(), std::chrono::seconds(3)));
  }
  WatchTimings timings_;
  std::shared_ptr<editableSystem> system_ = std::make_shared<editableSystem>();
};

TEST_F(WatchTest, ChangesAreClassified) {
  auto ctx = Context::WithCancel(Context::Background());
  auto box = Watch(ctx, system_, timings_);
  ASSERT_TRUE(box.ok()) << box.error().message();

  {
    std::lock_guard lock(system_->mu);
    // The route is a /24 on index 9, neither a default route nor on hardware, so only the full
    // digest changes.
    system_->routes.push_back({9, netstack::Address::Parse("198.51.100.0"), 24, {}, 0});
  }
  EXPECT_EQ(next(**box), EC::kVpnChanged);
  {
    std::lock_guard lock(system_->mu);
    // Resolvers are part of an adapter's line, and eth0 is hardware, so this alters the physical
    // digest.
    system_->adapters[0].dns = {*IPAddr::Parse("192.0.2.53")};
  }
  EXPECT_EQ(next(**box), EC::kNetworkChanged);
  {
    std::lock_guard lock(system_->mu);
    // The tables themselves stay as they were; a failed reading is reported as a network change by
    // itself.
    system_->routesFail = true;
  }
  EXPECT_EQ(next(**box), EC::kNetworkChanged);
  {
    std::lock_guard lock(system_->mu);
    system_->routesFail = false;
  }
  // Back to the last good tables: nothing more to tell, although fingerprints go on.
  const int before = system_->reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(system_->reads.load(), before);
  EXPECT_EQ((*box)->TryReceive(), std::nullopt);

  ctx->Cancel();
  EXPECT_EQ(next(**box), std::nullopt);
  // The mailbox is closed by the detached watch thread, so the test polls for up to about a
  // second.
  for (int i = 0; i < 100 && !(*box)->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*box)->closed());
}

TEST_F(WatchTest, StartRefusals) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(Watch(cancelled, system_, timings_).error().Is(exitcodes::kClosed));
  EXPECT_TRUE(Watch(nullptr, system_, timings_).error().Is(exitcodes::kClosed));
  // The adapters can still be read, so this shows that a failure of the routes alone is enough to
  // refuse the start.
  system_->routesFail = true;
  EXPECT_TRUE(Watch(Context::Background(), system_, timings_).error().Is(exitcodes::kPhysicalNetworkUnavailable));
}

}  // namespace
}  // namespace velora::ternwick::physical
