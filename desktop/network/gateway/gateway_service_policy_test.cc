/*
 * Drives the service policy with hand-built packets and a clock that moves only when a test
 * advances it, so the 30 s and 900 s limits are checked exactly and without waiting. The fixture
 * grants one host on TCP 80 and UDP 53 and builds the client and service segments of one
 * connection, which belong together only when their client address and port agree. Each test gets
 * a fresh fixture and so an empty flow table. Within a test the order of calls matters, because
 * each expectation rests on the flow state and the time left by the calls before it.
 */
#include "desktop/network/gateway/gateway_service_policy.h"

#include <gtest/gtest.h>

#include "desktop/network/gateway/gateway_test_packets.h"

namespace velora {
namespace {

using namespace gatewaytest;
using std::chrono::seconds;

constexpr uint8_t PSH = 0x08;

class ServicePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock lambda reads now_ through `this`, so an Advance takes effect at the policy's next
    // call without telling the policy.
    auto created = gatewayServicePolicy::Create(
        {{"192.168.50.10", "tcp", 80}, {"192.168.50.10", "udp", 53}}, [this] { return now_; });
    ASSERT_TRUE(created.ok());
    policy_ = std::move(*created);
  }
  // The default sequence number stays 100, so a second In(kTcpSyn) counts as a retransmission; a
  // test that wants a new connection attempt must pass another number.
  static Bytes In(uint8_t flags, uint32_t seq = 100, uint16_t port = 40000, const char* client = "10.8.0.5") {
    return V4(client, "192.168.50.10", 6, Tcp(port, 80, flags, seq));
  }
  static Bytes Out(uint8_t flags, uint16_t port = 40000) {
    return V4("192.168.50.10", "10.8.0.5", 6, Tcp(80, port, flags, 900));
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::unique_ptr<gatewayServicePolicy> policy_;
};

TEST_F(ServicePolicyTest, TcpHandshakeDataAndClose) {
  EXPECT_FALSE(policy_->allowReturn(Out(kTcpSyn | kTcpAck))) << "reply without a flow";
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn)));
  EXPECT_FALSE(policy_->allowInbound(In(kTcpAck | PSH))) << "client data before kTcpSyn-kTcpAck";
  EXPECT_FALSE(policy_->allowReturn(Out(PSH))) << "service segment without kTcpAck or kTcpRst";
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpSyn | kTcpAck)));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpAck | PSH)));
  Advance(seconds(899));
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpAck))) << "established flows live 900 s";
  EXPECT_TRUE(policy_->allowInbound(In(kTcpFin | kTcpAck)));
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpFin | kTcpAck)));
  // Both sides have sent FIN, so each further packet renews the flow for 30 s instead of 900 s.
  // The ACK after 29 s is still inside and moves the end to 30 s after itself; the next step lands
  // exactly on that end, which already counts as expired.
  Advance(seconds(29));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpAck)));
  Advance(seconds(30));
  EXPECT_FALSE(policy_->allowReturn(Out(kTcpAck))) << "closed from both sides: 30 s";
  EXPECT_FALSE(policy_->allowInbound(V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 81, kTcpSyn)))) << "port not granted";
}

TEST_F(ServicePolicyTest, SynFlowLivesThirtySecondsAndRstEndsIt) {
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn)));
  Advance(seconds(30));
  EXPECT_FALSE(policy_->allowReturn(Out(kTcpSyn | kTcpAck)));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn)));
  // The reset itself is delivered to the client and only then ends the flow, so the count drops to
  // 0 and the ACK after it finds nothing.
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpRst | kTcpAck)));
  EXPECT_EQ(policy_->flowCount(), 0u);
  EXPECT_FALSE(policy_->allowReturn(Out(kTcpAck)));
}

TEST_F(ServicePolicyTest, NewSynResetsEstablishedFlowRetransmissionKeepsIt) {
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 100)));
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpSyn | kTcpAck)));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 100))) << "retransmitted kTcpSyn";
  EXPECT_TRUE(policy_->allowInbound(In(kTcpAck))) << "still established";
  // Sequence 500 differs from the 100 that opened the flow, so the flow falls back to the
  // unfinished handshake and client data has to wait for another SYN-ACK.
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 500)));
  EXPECT_FALSE(policy_->allowInbound(In(kTcpAck))) << "a new kTcpSyn starts a new handshake";
}

TEST_F(ServicePolicyTest, UdpRepliesWithinThirtySeconds) {
  const Bytes query = V4("10.8.0.5", "192.168.50.10", 17, Udp(40000, 53));
  const Bytes answer = V4("192.168.50.10", "10.8.0.5", 17, Udp(53, 40000));
  EXPECT_FALSE(policy_->allowReturn(answer));
  EXPECT_TRUE(policy_->allowInbound(query));
  Advance(seconds(29));
  EXPECT_TRUE(policy_->allowReturn(answer)) << "renews the flow";
  // This is 58 s after the query, so the answer passes only because the one at 29 s renewed the
  // flow. The last step comes 31 s after the latest answer and is too late.
  Advance(seconds(29));
  EXPECT_TRUE(policy_->allowReturn(answer));
  Advance(seconds(31));
  EXPECT_FALSE(policy_->allowReturn(answer));
}

TEST_F(ServicePolicyTest, DiscardLetsTheRetransmittedSynStartAgain) {
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn)));
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpSyn | kTcpAck)));
  // The discarded packet is an ACK, not the SYN that opened the flow: addresses, ports and
  // protocol pick the flow, and even an established one is forgotten.
  policy_->discardInbound(In(kTcpAck));
  EXPECT_EQ(policy_->flowCount(), 0u);
  EXPECT_FALSE(policy_->allowReturn(Out(kTcpAck)));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn)));
}

TEST_F(ServicePolicyTest, FullTableRefusesUntilAFlowExpired) {
  // Uses client ports 1024 to 5119, so 9998 and 9999 below are new flows.
  for (size_t i = 0; i < kGatewayMaxFlows; ++i) ASSERT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, static_cast<uint16_t>(1024 + i))));
  EXPECT_EQ(policy_->flowCount(), kGatewayMaxFlows);
  Advance(seconds(20));  // keep every flow alive except the first
  // The repeated SYNs move the end of these 4,095 flows from 30 s to 50 s, while the first flow
  // still ends at 30 s.
  for (size_t i = 1; i < kGatewayMaxFlows; ++i) ASSERT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, static_cast<uint16_t>(1024 + i))));
  EXPECT_FALSE(policy_->allowInbound(In(kTcpSyn, 1, 9999, "10.8.0.7"))) << "full, nothing expired";
  Advance(seconds(11));  // the first flow has expired, the last sweep is 11 s old
  // At 31 s a sweep frees the one expired slot and the new flow takes it, so the table is full
  // again and the last SYN of this test is refused.
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, 9999, "10.8.0.7")));
  EXPECT_EQ(policy_->flowCount(), kGatewayMaxFlows);
  EXPECT_TRUE(policy_->allowReturn(Out(kTcpSyn | kTcpAck, 1025))) << "live flows keep working while the table is full";
  EXPECT_FALSE(policy_->allowInbound(In(kTcpSyn, 1, 9998, "10.8.0.7")));
}

TEST_F(ServicePolicyTest, AtMostOneSweepPerSecond) {
  for (size_t i = 0; i < kGatewayMaxFlows; ++i) {
    ASSERT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, static_cast<uint16_t>(1024 + i))));
    // The first flow ends at 30 s and the others at 31 s, counted from the start of the test.
    if (i == 0) Advance(seconds(1));  // the first flow dies a second before the others
  }
  Advance(seconds(29));
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, 9999, "10.8.0.7"))) << "the sweep removes the expired flow";
  Advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(policy_->allowInbound(In(kTcpSyn, 1, 9998, "10.8.0.7"))) << "no second sweep within the second";
  Advance(std::chrono::milliseconds(500));
  // At 31 s the remaining 4,095 flows of the loop have expired and a sweep is due again. It leaves
  // the flow of port 9999, and the new one makes two.
  EXPECT_TRUE(policy_->allowInbound(In(kTcpSyn, 1, 9998, "10.8.0.7")));
  EXPECT_EQ(policy_->flowCount(), 2u);
}

}  // namespace
}  // namespace velora
