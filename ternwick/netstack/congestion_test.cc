/*
 * Drives the controllers through their public interface with simulated ACKs and a simulated clock,
 * so seconds of window growth take no real waiting. Time moves only when Rounds advances it, once
 * per round trip.
 */
#include "ternwick/netstack/congestion.h"

#include <gtest/gtest.h>

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kMSS = 1000;

// Acknowledges one window, segment by segment, per round trip of `rtt`.
void Rounds(CongestionControl& cc, int rounds, std::chrono::steady_clock::time_point& now,
            std::chrono::milliseconds rtt = 100ms) {
  for (int r = 0; r < rounds; ++r) {
    // Counted before the loop, because OnAck changes the window while the round is running.
    const uint32_t segments = cc.cwnd() / kMSS;
    for (uint32_t i = 0; i < segments; ++i) cc.OnAck(kMSS, rtt, now);
    now += rtt;
  }
}

TEST(CongestionTest, NewRenoSlowStartRecoveryAndAvoidance) {
  auto cc = CongestionControl::New("reno", kMSS);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(cc->cwnd(), 10 * kMSS);
  Rounds(*cc, 1, now);
  EXPECT_EQ(cc->cwnd(), 20 * kMSS) << "slow start doubles per round trip";
  cc->OnFastRecovery(20 * kMSS, now);
  EXPECT_EQ(cc->ssthresh(), 10 * kMSS);
  EXPECT_EQ(cc->cwnd(), 10 * kMSS);
  // Rounds of 10, 11 and 12 ACKs each acknowledge exactly one window, adding 1000 bytes each time.
  Rounds(*cc, 3, now);
  EXPECT_EQ(cc->cwnd(), 13 * kMSS) << "one segment per round trip in congestion avoidance";
  cc->OnTimeout(13 * kMSS, now);
  EXPECT_EQ(cc->cwnd(), kMSS);
  // Half of the 13000 bytes in flight, above the floor of two segments.
  EXPECT_EQ(cc->ssthresh(), 6 * kMSS + kMSS / 2);
  EXPECT_EQ(CongestionControl::New("vegas", kMSS), nullptr);
}

// After a loss at 100 segments CUBIC drops to 70, climbs back toward 100 and reaches it
// near K = cbrt(100 * 0.3 / 0.4) = 4.2 s, then probes beyond it.
TEST(CongestionTest, CubicConcaveThenConvex) {
  auto cc = CongestionControl::New("cubic", kMSS);
  auto now = std::chrono::steady_clock::now();
  cc->set_cwnd(100 * kMSS);
  // The cut leaves the window equal to ssthresh, so the next ACK skips slow start and begins the
  // cubic curve.
  cc->OnFastRecovery(100 * kMSS, now);
  EXPECT_EQ(cc->cwnd(), 70 * kMSS);
  EXPECT_EQ(cc->ssthresh(), 70 * kMSS);
  Rounds(*cc, 20, now);  // 2 s
  // The curve gives about 0.4 * (2 - 4.2)^3 + 100 = 95.7 segments here.
  const uint32_t at2s = cc->cwnd() / kMSS;
  EXPECT_GT(at2s, 85u);
  EXPECT_LT(at2s, 100u);
  Rounds(*cc, 22, now);  // 4.2 s
  const uint32_t atK = cc->cwnd() / kMSS;
  EXPECT_GE(atK, 97u);
  EXPECT_LE(atK, 103u);
  Rounds(*cc, 40, now);  // 8.2 s
  EXPECT_GT(cc->cwnd() / kMSS, 120u) << "convex growth beyond the old maximum";
  const uint32_t before = cc->cwnd();
  cc->OnFastRecovery(before, now);
  // The new window is truncated to whole bytes, hence the tolerance of one.
  EXPECT_NEAR(double(cc->cwnd()), before * 0.7, 1.0) << "multiplicative decrease by beta = 0.7";
  cc->OnTimeout(cc->cwnd(), now);
  EXPECT_EQ(cc->cwnd(), kMSS);
}

}  // namespace
}  // namespace velora::netstack
