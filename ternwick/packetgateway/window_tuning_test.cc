// The pure parts of buffer tuning: the growth rule, the fair share, the credit window
// and its rewrite of a segment, and the pacer's rates.
#include <gtest/gtest.h>

#include <thread>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"
#include "ternwick/packetgateway/tcp_feed_pacer.h"
#include "ternwick/packetgateway/window_allocator.h"
#include "ternwick/packetgateway/window_credit.h"

namespace velora::packetgateway {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A rate is progress over interval: 1,000,000 bytes in 250 ms are 4,000,000 bytes per second.
// Without an RTT the table expects growth to 262,144 bytes and then none.
TEST(WindowGrowthTest, Table) {
  struct Case {
    const char* name;
    int64_t size;
    uint64_t progress;
    std::chrono::nanoseconds interval, rtt;
    int64_t ceiling, want;
  };
  const Case cases[] = {
      // 4 x 0.05 s x 4,000,000 B/s = 800,000 wanted; doubling caps it.
      {"bdp above doubling", 131'072, 1'000'000, 250ms, 50ms, kMaxSendBufferBytes, 262'144},
      {"no rtt grows once", 131'072, 1, 250ms, 0ns, kMaxSendBufferBytes, 262'144},
      {"no rtt then stays", 262'144, 1'000'000, 250ms, 0ns, kMaxSendBufferBytes, 262'144},
      // 4 x 10 ms x 4,000,000 B/s = 160,000 -> 163,840 (5 x 32 KiB).
      {"rounded to 32 KiB", 131'072, 1'000'000, 250ms, 10ms, kMaxSendBufferBytes, 163'840},
      {"enough already", 131'072, 100'000, 250ms, 10ms, kMaxSendBufferBytes, 131'072},
      {"no progress", 131'072, 0, 250ms, 50ms, kMaxSendBufferBytes, 131'072},
      {"no interval", 131'072, 1'000'000, 0ns, 50ms, kMaxSendBufferBytes, 131'072},
      {"at ceiling", kMaxSendBufferBytes, 1ull << 40, 250ms, 1s, kMaxSendBufferBytes, kMaxSendBufferBytes},
      {"near ceiling", kMaxSendBufferBytes - 1000, 1ull << 40, 250ms, 1s, kMaxSendBufferBytes, kMaxSendBufferBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowGrowth(c.size, c.progress, c.interval, c.rtt, c.ceiling), c.want) << c.name;
  }
}

// The default limits give 24 slots of 524,288 bytes, 12,582,912 in all, and the whole pool is
// charged at once; a budget one byte smaller gets no allocator.
TEST(WindowGrowthTest, FairShareAndSlots) {
  EXPECT_EQ(windowFairShare(4'000'000, 1), 3'000'000);
  EXPECT_EQ(windowFairShare(4'000'000, 2), 2'000'000);
  auto budget = Budget::NewRoot(16 << 20);
  auto a = newWindowAllocator(budget, kDefaultLimits);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->slots, 24);
  EXPECT_EQ(a->baseBytes, 12'582'912);
  EXPECT_EQ(budget->Usage().first, 12'582'912);
  EXPECT_FALSE(newWindowAllocator(Budget::NewRoot(12'582'911), kDefaultLimits));
}

// Halving comes first, then the handshake limit, then the shift: in the handshake case 65,536 is
// cut to 29,200 and scale 0 leaves it there.
TEST(WindowCreditTest, Table) {
  struct Case {
    const char* name;
    int64_t receive;
    uint8_t scale;
    uint16_t initial;
    bool settingUp, retired;
    uint16_t want;
  };
  const Case cases[] = {
      {"half the buffer, scaled", 131'072, 7, 0, false, false, 512},
      {"unscaled capped at 65,535", 262'144, 0, 0, false, false, 65'535},
      {"handshake: SYN-ACK window", 131'072, 0, 29'200, true, false, 29'200},
      {"retired", 131'072, 7, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(creditWindow(c.receive, c.scale, c.initial, c.settingUp, c.retired), c.want) << c.name;
  }
}

// Puts the options right after the 20-byte header. Their length must be a multiple of 4, because
// the header length is counted in 32-bit words: 8 option bytes make it 7, stored as 0x70.
std::vector<uint8_t> synAck(std::vector<uint8_t> options) {
  std::vector<uint8_t> t = TCP(80, 40000, 0x12, 7, 8);
  t[12] = uint8_t((20 + options.size()) / 4 << 4);
  t.insert(t.begin() + 20, options.begin(), options.end());
  return t;
}

TEST(WindowCreditTest, ScaleOption) {
  EXPECT_EQ(windowScaleOption(synAck({})), 0);
  EXPECT_EQ(windowScaleOption(synAck({2, 4, 5, 180, 1, 3, 3, 7})), 7);
  // The value is returned as sent, even above 14; creditWindow does the capping.
  EXPECT_EQ(windowScaleOption(synAck({1, 3, 3, 15})), 15);
  // Length 9 runs past the 4 option bytes.
  EXPECT_EQ(windowScaleOption(synAck({2, 9, 0, 0})), std::nullopt);
}

TEST(WindowCreditTest, ClampRewritesWindowAndChecksum) {
  Packet packet = IP(IPFields(kB4, kClient), TCP(80, 40000, 0x10, 100, 200, 10));
  auto parsed = parseIP(packet);
  ASSERT_TRUE(parsed.ok());
  const uint16_t field = uint16_t(parsed->payload[14] << 8 | parsed->payload[15]);
  const Packet before = packet;
  // An equal window is nothing to lower, so the bytes stay as they were.
  EXPECT_FALSE(clampAdvertisement(packet, *parsed, field));
  EXPECT_EQ(packet, before);
  ASSERT_GT(field, 512);
  EXPECT_TRUE(clampAdvertisement(packet, *parsed, 512));
  EXPECT_EQ(parsed->payload[14] << 8 | parsed->payload[15], 512);
  // Summing a segment with its valid checksum in place gives zero.
  EXPECT_EQ(transportChecksum(*parsed), 0);
}

TEST(FeedPacerTest, RatesAndRefusals) {
  struct Case {
    int64_t bits;
    double rate;
    int64_t burst;
  };
  // 100,000,000 bits are 12,500,000 bytes, and nine tenths of that is 11,250,000. At the higher
  // rate the burst equals 2 ms of payload; at the lower one 2 ms would be 22,500 bytes, less than
  // the 32,768 expected.
  for (const Case& c : {Case{100'000'000, 11'250'000, 32'768}, Case{1'000'000'000, 112'500'000, 225'000}}) {
    auto p = newTCPFeedPacerForBandwidth(1, 256, c.bits);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->payloadRate(), c.rate);
    EXPECT_EQ((*p)->burst(), c.burst);
    EXPECT_EQ((*p)->snapshot().PayloadNanoBytesPerSecond, c.bits * 112'500'000);
  }
  // Values just outside the accepted ones: 0 for the first argument, 257 for the second, one bit
  // above 1,000,000,000.
  EXPECT_FALSE(newTCPFeedPacerForBandwidth(0, 256, 1000).ok());
  EXPECT_FALSE(newTCPFeedPacerForBandwidth(1, 257, 1000).ok());
  EXPECT_FALSE(newTCPFeedPacerForBandwidth(2, 1, 1'000'000'001).ok());

  auto p = *newTCPFeedPacerForBandwidth(2, 4, 100'000'000);
  const Ctx ctx = Context::Background();
  // Zero bytes and one byte more than the burst are refused; the exact burst passes, and it alone
  // is counted as granted.
  EXPECT_TRUE(p->wait(ctx, 0).Is(kErrPacketRejected));
  EXPECT_TRUE(p->wait(ctx, 32'769).Is(kErrPacketRejected));
  EXPECT_FALSE(p->wait(ctx, 32'768));
  EXPECT_EQ(p->snapshot().GrantedBytes, 32'768u);
}

TEST(FeedPacerTest, FullWaiterQueueAndCancels) {
  // 8,000 bits/s: 900 bytes a second, so a 32 KiB request after the burst waits ~36 s.
  auto p = *newTCPFeedPacerForBandwidth(1, 1, 8'000);
  const Ctx background = Context::Background();
  ASSERT_FALSE(p->wait(background, 32'768));  // empties the bucket
  Ctx slow = Context::WithCancel(background);
  std::thread waiter([&] { EXPECT_TRUE(p->wait(slow, 32'768).Is(kErrCanceled)); });
  while (p->waiters() < 1) std::this_thread::yield();
  // The one waiting place is taken, so even a single byte is turned away at once.
  EXPECT_TRUE(p->wait(background, 1).Is(kErrPacerWaiterLimit));
  slow->Cancel();
  waiter.join();
  // Read after join, when the cancel has been counted; neither it nor the reject added granted
  // bytes.
  TCPFeedPacerSnapshot s = p->snapshot();
  EXPECT_EQ(s.AdmissionRejects, 1u);
  EXPECT_EQ(s.Cancels, 1u);
  EXPECT_EQ(s.GrantedBytes, 32'768u);
}

}  // namespace
}  // namespace velora::packetgateway
