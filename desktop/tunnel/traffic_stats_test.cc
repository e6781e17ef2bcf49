// Send and receive counters: what is counted, when the send rate is recomputed, and
// counting from many threads at once.
#include "desktop/tunnel/traffic_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velora {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

// The returned function holds a pointer to this object, so the clock must outlive the record that
// uses it, and a change to `now` shows at the next reading. Starting 1000 hours after the epoch
// keeps the first packet's time apart from TimePoint{}, which the records take as not started.
struct FakeClock {
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  StatsClock fn() {
    return [this] { return now; };
  }
};

double Mbps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) * 8 / seconds / 1e6; }

TEST(TrafficStatsTest, SendRateIsRecomputedOnlyAtEveryTenthPacket) {
  FakeClock clock;
  SendStats stats(clock.fn());
  const TimePoint start = clock.now;
  for (int i = 1; i <= 19; ++i) {
    stats.UpdateStatsBatch(1, 100);
    // Packet i is sent (i - 1) * 0.1 s after the first, so the tenth comes at 0.9 s with 1000
    // bytes in all. Packets 11 to 19 must leave that rate alone.
    const double expected = i < 10 ? 0 : Mbps(1000, 0.9);
    EXPECT_DOUBLE_EQ(stats.GetStats().throughput_mbps, expected) << i;
    clock.now += milliseconds(100);
  }
  stats.UpdateStatsBatch(1, 100);  // the 20th, 1.9 s after the first
  EXPECT_DOUBLE_EQ(stats.GetStats().throughput_mbps, Mbps(2000, 1.9));
  EXPECT_EQ(stats.GetStats().packets_sent, 20u);
  EXPECT_EQ(stats.GetStats().bytes_sent, 2000u);
  EXPECT_EQ(stats.StartTime(), start);
  EXPECT_EQ(stats.LastSentTime(), start + milliseconds(1900));
}

TEST(TrafficStatsTest, BatchesCountEveryPacketAndRecomputeWhenTheyPassAMultipleOfTen) {
  struct Step {
    uint64_t packets, bytes;
    bool recomputed;
  };
  // The first batch reaches 10 but starts the clock: no time has passed, so no rate yet.
  const Step steps[] = {{10, 5000, false}, {5, 100, false},  {3, 300, false}, {2, 200, true},
                        {0, 999, false},   {25, 2500, true}, {4, 40, false},  {1, 10, true}};
  FakeClock clock;
  SendStats stats(clock.fn());
  uint64_t packets = 0, bytes = 0;
  double rate = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    stats.UpdateStatsBatch(steps[i].packets, steps[i].bytes);
    // The step with 0 packets carries 999 bytes, which must not reach the total.
    if (steps[i].packets > 0) packets += steps[i].packets, bytes += steps[i].bytes;
    // Step i happens 0.25 * i seconds after the first batch: step 3 expects 5600 bytes over 0.75
    // s.
    if (steps[i].recomputed) rate = Mbps(bytes, 0.25 * static_cast<double>(i));
    const SendStats::Totals t = stats.GetStats();
    EXPECT_EQ(t.packets_sent, packets);
    EXPECT_EQ(t.bytes_sent, bytes);
    EXPECT_DOUBLE_EQ(t.throughput_mbps, rate);
    clock.now += milliseconds(250);
  }
}

TEST(TrafficStatsTest, SingleUpdatesRecomputeAlwaysAndDropsAreCountedApart) {
  FakeClock clock;
  SendStats stats(clock.fn());
  EXPECT_EQ(stats.StartTime(), TimePoint{});
  stats.UpdateStats(400);
  clock.now += milliseconds(500);
  stats.UpdateStats(100);
  // The first call had no elapsed time and so gave no rate; the second averages both packets, 500
  // bytes over 0.5 s, although the count is far from 10.
  EXPECT_DOUBLE_EQ(stats.GetStats().throughput_mbps, Mbps(500, 0.5));
  stats.CountDropped(3);
  const SendStats::Totals t = stats.GetStats();
  EXPECT_EQ(t.packets_sent, 2u);
  EXPECT_EQ(t.packets_dropped, 3u);
}

TEST(TrafficStatsTest, ReceivedPacketsAndBytesWithFirstAndLastTimes) {
  FakeClock clock;
  ReceiveStats stats(clock.fn());
  EXPECT_EQ(stats.StartTime(), TimePoint{});
  const TimePoint first = clock.now;
  stats.UpdateReceiveStats(1, 1404);
  clock.now += milliseconds(7);
  stats.UpdateReceiveStats(30, 30 * 1404);
  // The 77 bytes are ignored along with the zero packet count; otherwise the total below would be
  // 77 too high.
  stats.UpdateReceiveStats(0, 77);  // nothing received
  EXPECT_EQ(stats.GetReceiveStats(), (std::pair<uint64_t, uint64_t>{31, 31 * 1404}));
  EXPECT_EQ(stats.StartTime(), first);
  EXPECT_EQ(stats.LastRecvTime(), first + milliseconds(7));
}

TEST(TrafficStatsTest, CountsFromManyThreadsAddUp) {
  TrafficStatistics stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each round sends 1 + 3 packets with 40 bytes and receives 1 + 2 packets with 60 bytes. Over
    // 4 threads of 1000 rounds that makes 16000 packets and 160000 bytes sent, 12000 packets and
    // 240000 bytes received, and 4000 drops. An update lost to a race would leave a sum short.
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        stats.UpdateSendStats(10);
        stats.UpdateSendStatsBatch(3, 30);
        stats.UpdateReceiveStats(20);
        stats.UpdateReceiveStatsBatch(2, 40);
        stats.CountDroppedPacket();
        (void)stats.send().GetStats();
      }
    });
  }
  // The totals are final only once every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.send().GetStats().packets_sent, 16000u);
  EXPECT_EQ(stats.send().GetStats().bytes_sent, 160000u);
  EXPECT_EQ(stats.send().GetStats().packets_dropped, 4000u);
  EXPECT_EQ(stats.receive().GetReceiveStats(), (std::pair<uint64_t, uint64_t>{12000, 240000}));
}

TEST(TrafficStatsTest, ByteCountsReadBothRecordsAndZeroForAMissingOne) {
  TrafficStatistics stats;
  stats.UpdateSendStatsBatch(3, 300);
  stats.UpdateReceiveStats(1404);
  // Received bytes come first in the pair, sent bytes second; the different amounts would expose a
  // swap.
  EXPECT_EQ(TrafficByteCounts(stats.sendStats(), stats.receiveStats()), (std::pair<uint64_t, uint64_t>{1404, 300}));
  EXPECT_EQ(TrafficByteCounts(nullptr, stats.receiveStats()), (std::pair<uint64_t, uint64_t>{1404, 0}));
  EXPECT_EQ(TrafficByteCounts(stats.sendStats(), nullptr), (std::pair<uint64_t, uint64_t>{0, 300}));
}

}  // namespace
}  // namespace velora
