/*
 * Drives the lease table through heartbeat-style updates with a fake LAN connection whose flags
 * show how it was ended. The tests cover expiry by the timer, renewal and replacement, withdrawal,
 * shutdown of the table, and what closing a tracked connection does to its lease. The expiry test
 * depends on real time; the others use deadlines seconds ahead, which are not meant to pass while
 * they run.
 */
#include "desktop/managed/lanpair/route_leases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/netio/io_errors.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// A LAN connection that records its end.
class FakeLan : public lanpair::PairConn {
 public:
  // With false, CloseWrite reports kErrNoHalfClose, which drives the wrapper's fallback to a full
  // abort.
  explicit FakeLan(bool half_close = true) : half_close_(half_close) {}
  Result<size_t> Read(std::span<uint8_t>) override { return kErrEOF; }
  Error Write(std::span<const uint8_t>) override { return {}; }
  Error CloseWrite() override {
    if (!half_close_) return lanpair::kErrNoHalfClose;
    half_closed = true;
    return {};
  }
  void Abort() override { aborted = true; }
  void SetDeadline(Clock::time_point) override {}
  // Atomic because the lease's timer thread can set it while the test thread reads it.
  std::atomic<bool> aborted{false};
  std::atomic<bool> half_closed{false};

 private:
  bool half_close_;
};

// Dereferences the parse result unchecked, so it suits only valid address literals.
netaddr::IPAddr LeaseAddr(const char* text) { return *netaddr::ParseIPAddr(text); }

TEST(LANPairRouteLeases, NoAcknowledgementClosesTheLeaseAndItsConnections) {
  lanPairRouteLeases leases({"192.168.50.0/24", "fd00:50::/64"});
  // Publishing a prefix alone gives no lease; an approval has to arrive first.
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), nullptr);
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 30s);
  std::shared_ptr<lanPairRouteLease> lease = leases.lease(LeaseAddr("192.168.50.10"));
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.51.10")), nullptr);
  // This prefix is published, but the update approved only the IPv4 one.
  EXPECT_EQ(leases.lease(LeaseAddr("fd00:50::1")), nullptr);
  auto lan = std::make_shared<FakeLan>();
  ASSERT_TRUE(lease->track(lan).ok());
  // The last acknowledgement leaves it a short time; none follows.
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 100ms);
  // Same id and revision, so the lease object stays while its deadline moves from about 30 s to
  // 100 ms ahead.
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), lease);
  EXPECT_TRUE(lease->ctx()->WaitFor(2s));  // lapses at its deadline
  // Needs no further wait: the lease aborts its connections before it cancels the context.
  EXPECT_TRUE(lan->aborted);
  EXPECT_TRUE(lease->track(std::make_shared<FakeLan>()).error().Is(kErrLANRouteApprovalExpired));
  // Still given until replaced; its ended context tells the caller.
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), lease);
}

TEST(LANPairRouteLeases, RenewalKeepsTheLeaseAndANewRevisionReplacesIt) {
  lanPairRouteLeases leases({"192.168.50.0/24"});
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 10s);
  std::shared_ptr<lanPairRouteLease> first = leases.lease(LeaseAddr("192.168.50.10"));
  auto lan = std::make_shared<FakeLan>();
  ASSERT_TRUE(first->track(lan).ok());
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 20s);
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), first);
  EXPECT_FALSE(lan->aborted);
  // Only the revision differs, 1 to 2, yet that is enough: the old lease is closed, taking its
  // connection along, and a fresh one fills the entry in the same call.
  leases.update({{"192.168.50.0/24", {"r1", 2}}}, Clock::now() + 20s);
  std::shared_ptr<lanPairRouteLease> second = leases.lease(LeaseAddr("192.168.50.10"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(lan->aborted);
  EXPECT_TRUE(first->ctx()->Done());
  EXPECT_FALSE(second->ctx()->Done());
}

TEST(LANPairRouteLeases, WithdrawalAndStaleExpiries) {
  lanPairRouteLeases leases({"192.168.50.0/24"});
  // With the expiry already one second past, update creates no lease at all.
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() - 1s);  // expiry not ahead
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), nullptr);
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 10s);
  auto lan = std::make_shared<FakeLan>();
  ASSERT_TRUE(leases.lease(LeaseAddr("192.168.50.10"))->track(lan).ok());
  // Id and revision both match, so the lease and its connection stay.
  leases.withdrawChanged({{"192.168.50.0/24", {"r1", 1}}});
  EXPECT_FALSE(lan->aborted);
  leases.withdrawChanged({});  // no longer eligible
  EXPECT_TRUE(lan->aborted);
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), nullptr);
  leases.close();
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 10s);
  EXPECT_EQ(leases.lease(LeaseAddr("192.168.50.10")), nullptr);  // nothing after close
}

TEST(LANPairRouteLeases, TrackedConnectionCloseAndHalfClose) {
  lanPairRouteLeases leases({"192.168.50.0/24"});
  leases.update({{"192.168.50.0/24", {"r1", 1}}}, Clock::now() + 10s);
  std::shared_ptr<lanPairRouteLease> lease = leases.lease(LeaseAddr("192.168.50.10"));
  auto tcp = std::make_shared<FakeLan>(true);
  auto udp = std::make_shared<FakeLan>(false);
  std::shared_ptr<lanpair::PairConn> tracked_tcp = *lease->track(tcp);
  std::shared_ptr<lanpair::PairConn> tracked_udp = *lease->track(udp);
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(tracked_tcp->CloseWrite());
  EXPECT_TRUE(tcp->half_closed);
  EXPECT_FALSE(tcp->aborted);
  EXPECT_FALSE(tracked_udp->CloseWrite());  // no half-close: closed fully, untracked
  EXPECT_TRUE(udp->aborted);
  // Clearing the flags after each abort makes a second one visible: if the lease still tracked
  // either connection, lease->close() would set its flag again.
  udp->aborted = false;
  tracked_tcp->Abort();
  tcp->aborted = false;
  lease->close();
  EXPECT_FALSE(tcp->aborted);  // no longer tracked
  EXPECT_FALSE(udp->aborted);
}

}  // namespace
}  // namespace velora
