/*
 * Pins down the limit checks, the link queue sizes, the token bucket and the budget tree the
 * gateway charges memory to. The limit tests vary one field at a time around its bounds. The
 * budget tests are sequences in which each step depends on the usage left by the one before, so
 * their lines cannot be reordered. Usage returns the current amount and the peak.
 */
#include "ternwick/packetgateway/limits.h"

#include <gtest/gtest.h>

#include "ternwick/packetgateway/budget.h"
#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

using Pair = std::pair<int64_t, int64_t>;

TEST(LimitsTest, ZeroTakesDefaultsAndBoundsAreChecked) {
  Result<Limits> zero = limits(Limits{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, kDefaultLimits);

  struct Case {
    const char* name;
    Limits l;
    bool ok;
  };
  // The other fields stay zero and take their defaults, so the field set here alone decides the
  // result.
  auto with = [](auto field, int64_t v) {
    Limits l;
    l.*field = v;
    return l;
  };
  const Case cases[] = {
      {"flows 256", with(&Limits::TCPFlows, 256), true},
      {"flows 257", with(&Limits::TCPFlows, 257), false},
      {"negative", with(&Limits::UDPFlows, -1), false},
      {"ttl 1ms", with(&Limits::FragmentTTL, 1'000'000), true},
      {"ttl below 1ms", with(&Limits::FragmentTTL, 999'999), false},
      {"dial 11s", with(&Limits::DialTimeout, 11'000'000'000), false},
  };
  for (const auto& c : cases) {
    Result<Limits> r = limits(c.l);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(kErrPacketRejected)) << c.name;
    }
  }
}

TEST(LimitsTest, ResourceProfilesRaiseTheMemoryCeiling) {
  Limits l;
  EXPECT_EQ(NormalizeResourceLimits(1, l)->MemoryBytes, 134'217'728);
  // 200 MiB is above the 16 MiB default and the 128 MiB of profile 1, but below the 256 MiB of
  // profile 2.
  l.MemoryBytes = 200 << 20;
  EXPECT_FALSE(NormalizeResourceLimits(0, l).ok());
  EXPECT_FALSE(NormalizeResourceLimits(1, l).ok());
  EXPECT_EQ(NormalizeResourceLimits(2, l)->MemoryBytes, 200 << 20);
  EXPECT_FALSE(NormalizeResourceLimits(3, Limits{}).ok());
}

TEST(LimitsTest, LinkCapacity) {
  // 1 MiB / 1440 rounds up to 729 and then 768, so the minimum of 1024 applies; the bytes are 960
  // * 2012.
  EXPECT_EQ(linkCapacityWithResources(4, 0, 1500), (Pair(1024, 1'931'520)));
  EXPECT_EQ(linkCapacityWithResources(4, 0, 576), (Pair(2048, 2'158'592)));
  // 1 MiB / 940 rounds up to 1116, and the next multiple of 64 is 1152.
  EXPECT_EQ(linkCapacityWithResources(4, 0, 1000).first, 1152);
  for (uint32_t mtu : {576u, 1500u, 4087u}) {
    EXPECT_EQ(linkCapacityWithResources(0, 0, mtu), (Pair(64, 0)));
  }
  // A nonzero resource profile wins over the send profile, which alone would give 64 packets.
  EXPECT_EQ(linkCapacityWithResources(0, 1, 1500), (Pair(1024, 960 * 2012)));
  EXPECT_EQ(linkCapacityWithResources(2, 0, 1500).first, 1024);
}

TEST(FlowRateTest, BurstThenRefill) {
  Limits l = kDefaultLimits;
  flowRate rate;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(rate.allow(t0, l)) << i;
  EXPECT_FALSE(rate.allow(t0, l));
  // 1/64 s at 64 flows per second earns exactly one token, which this call spends.
  EXPECT_TRUE(rate.allow(t0 + std::chrono::nanoseconds(1'000'000'000 / 64), l));
  EXPECT_FALSE(rate.allow(t0 + std::chrono::nanoseconds(1'000'000'000 / 64), l));
}

TEST(BudgetTest, ReservationsAreAllOrNothingAlongTheChain) {
  auto root = Budget::NewRoot(100);
  auto child = Budget::NewChild(root, 1000);
  EXPECT_TRUE(child->Reserve(100));
  EXPECT_TRUE(child->Reserve(0));  // full budget, zero bytes
  EXPECT_FALSE(child->Reserve(-1));
  EXPECT_FALSE(child->Reserve(1));  // the parent has no room
  // The refused byte left no trace in the child, although the child itself had room for it.
  EXPECT_EQ(child->Usage(), (Pair(100, 100)));
  child->Release(100);
  EXPECT_EQ(child->Usage(), (Pair(0, 100)));
  EXPECT_EQ(root->Usage(), (Pair(0, 100)));
  EXPECT_TRUE(child->IsBelow(root.get()));
  EXPECT_FALSE(root->IsBelow(root.get()));
}

TEST(BudgetTest, Headroom) {
  auto b = Budget::NewRoot(12);
  // 10 fits in 12 but 10 + 5 does not. The second result is true when only the headroom was
  // lacking, and false below, where 13 does not fit at all.
  EXPECT_EQ(b->reserveWithHeadroom(10, 5), std::make_pair(false, true));
  EXPECT_EQ(b->reserveWithHeadroom(13, 0), std::make_pair(false, false));
  auto c = Budget::NewRoot(15);
  EXPECT_TRUE(c->ReserveWithHeadroom(10, 5));
  // The headroom is only tested for, not charged.
  EXPECT_EQ(c->Usage().first, 10);
}

TEST(BudgetTest, UnderflowFailsOnlyThatBudget) {
  auto host = Budget::NewRoot(1000);
  auto faulty = Budget::NewChild(host, 100);
  auto healthy = Budget::NewChild(host, 100);
  ASSERT_TRUE(faulty->Reserve(10));
  ASSERT_TRUE(healthy->Reserve(10));

  // 11 is one more than the 10 held, and a negative release is refused in the same way.
  for (int64_t n : {11, -1}) {
    faulty->Release(n);  // changes nothing
    EXPECT_EQ(faulty->Usage().first, 10);
    EXPECT_EQ(host->Usage().first, 20);
  }
  EXPECT_TRUE(faulty->Failed());
  EXPECT_FALSE(faulty->Reserve(1));
  EXPECT_FALSE(faulty->ReserveWithHeadroom(1, 0));

  // The host budget and the other session go on.
  EXPECT_FALSE(host->Failed());
  EXPECT_TRUE(healthy->Reserve(5));
  // A failed budget still takes back what it holds and passes it up, or the host would never
  // return to 0.
  faulty->Release(10);
  healthy->Release(15);
  EXPECT_EQ(host->Usage().first, 0);
}


// The first bytes come out of the headroom, the rest out of the budget; releases give
// the budget its part back first, and a release beyond the charge is the budget's fault.
TEST(BudgetTest, HeadroomChargeTakesTheBudgetOnlyBeyondTheHeadroom) {
  auto b = Budget::NewRoot(100);
  HeadroomCharge charge(b, 50);
  ASSERT_TRUE(b->Reserve(100));  // the budget is full: only the headroom is left
  EXPECT_TRUE(charge.Reserve(30));
  EXPECT_TRUE(charge.Reserve(20));
  EXPECT_FALSE(charge.Reserve(1));
  // Leaves 40 of the direct reservation, so the next 40 bring usage to 80.
  b->Release(60);
  EXPECT_TRUE(charge.Reserve(40));
  EXPECT_EQ(b->Usage().first, 80);
  charge.Release(50);  // 40 from the budget, 10 from the headroom
  EXPECT_EQ(b->Usage().first, 40);
  EXPECT_TRUE(charge.Reserve(10));  // the headroom again
  EXPECT_EQ(b->Usage().first, 40);
  // The charge holds no budget bytes now, so the whole 50 goes back to the headroom and the direct
  // 40 stays.
  charge.Release(50);
  EXPECT_EQ(b->Usage().first, 40);
  EXPECT_FALSE(b->Failed());
  // The budget still has 40 in use, but the charge has nothing left to release, and that is what
  // counts.
  charge.Release(1);
  EXPECT_TRUE(b->Failed());
}

}  // namespace
}  // namespace velora::packetgateway
