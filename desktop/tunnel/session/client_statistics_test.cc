/*
 * Checks the report's text helpers, the send and latency records, the statistics object with its
 * monitor, and the real ping. Most cases replace the ping and the dialer through StatisticsDeps
 * and capture log lines in a recorder, so what the code did is read from exact text and counts.
 * The TCP fallback uses a real loopback listener, and the ping runs between two network namespaces
 * where the system allows them. The monitor runs on a detached thread, so its test waits for log
 * lines and not for a join.
 */
#include "desktop/tunnel/session/client_statistics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/tunnel/session/log_lines_test_util.h"
#include "desktop/tunnel/session/latency_ping.h"
#include "desktop/tunnel/session/performance_text.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using L = TunnelLogLevel;

using Recorder = testlog::LogLines;

// Fixes the unit boundaries: 1023 is still bytes and 1024 is the first KB. UINT64_MAX is one below
// 2^64, and divided by 2^60 it rounds to 16.0 EB.
TEST(PerformanceTextTest, TextForms) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1024), "1.0 KB");
  EXPECT_EQ(formatBytes(1536), "1.5 KB");
  EXPECT_EQ(formatBytes(1048576), "1.0 MB");
  EXPECT_EQ(formatBytes(1073741824), "1.0 GB");
  EXPECT_EQ(formatBytes(UINT64_MAX), "16.0 EB");
  EXPECT_EQ(formatLatency(999ns), "999ns");
  EXPECT_EQ(formatLatency(1500ns), "1.5\u03bcs");
  EXPECT_EQ(formatLatency(1500us), "1.5ms");
  EXPECT_EQ(formatLatency(2s), "2.00s");
  EXPECT_EQ(formatDuration(59s), "59s");
  EXPECT_EQ(formatDuration(61s), "1m1s");
  // From one hour on the seconds are dropped: 3661 s is 1 h 1 min 1 s and prints as 1h1m. Hours do
  // not roll over into days, so 90000 s stays 25h0m.
  EXPECT_EQ(formatDuration(3661s), "1h1m");
  EXPECT_EQ(formatDuration(90000s), "25h0m");
}

TEST(PerformanceTextTest, TheTitleIsCutOnAWholeCharacterAndCentred) {
  const std::vector<std::pair<std::string, std::string>> rows = {{"Bytes sent", "1.0 KB"}};
  std::vector<std::string> lines = performanceReportLines("Performance statistics report", rows);
  // The five lines are the top border, the title, a separator, the single row and the bottom
  // border.
  ASSERT_EQ(lines.size(), 5u);
  // The inside of the box is 35 columns; the title takes 29, which leaves three blanks on either
  // side.
  EXPECT_EQ(lines[1], "\u2502   Performance statistics report   \u2502");
  EXPECT_EQ(lines[3], "\u2502 Bytes sent                 1.0 KB \u2502");
  // Widths are compared in display columns, because the byte length of a line says little once it
  // holds non-ASCII characters.
  EXPECT_EQ(displayWidth(lines[1]), displayWidth(lines[3]));
  EXPECT_EQ(lines[0], "\u250c" + [] { std::string r; for (int i = 0; i < 35; ++i) r += "\u2500"; return r; }() + "\u2510");

  // Seventeen wide characters are 34 columns: sixteen fit, with one blank to spare.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "\u6027";
  lines = performanceReportLines(wide, {});
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\u6027";
  // One blank, 32 columns of text and two blanks make up the 35 again, so the right border stays
  // aligned after the cut.
  EXPECT_EQ(lines[1], "\u2502 " + sixteen + "  \u2502");
}

// The rate is refreshed when the packet count passes a multiple of ten, so the test compares
// values just before and after 10 and 20, and expects exact equality in between.
TEST(ClientStatisticsTest, ThroughputIsRecomputedWhenTheCountPassesAMultipleOfTen) {
  SendStats stats;
  for (int i = 0; i < 9; ++i) stats.UpdateStatsBatch(1, 100);
  EXPECT_EQ(stats.GetStats().throughput_mbps, 0);
  // Lets measurable time pass before the tenth packet, which triggers the first calculation of the
  // rate.
  std::this_thread::sleep_for(2ms);
  stats.UpdateStatsBatch(1, 100);
  const double at_ten = stats.GetStats().throughput_mbps;
  EXPECT_GT(at_ten, 0);
  // Nine more packets bring the count to 19, one short of the next recalculation.
  for (int i = 11; i < 20; ++i) stats.UpdateStatsBatch(1, 100);
  EXPECT_EQ(stats.GetStats().throughput_mbps, at_ten);
  EXPECT_EQ(stats.GetStats().packets_sent, 19u);
  EXPECT_EQ(stats.GetStats().bytes_sent, 1900u);
  // A batch that passes 20 recomputes, one that stays below 30 does not.
  stats.UpdateStatsBatch(5, 500);
  // The batch of five takes the count from 19 to 24 and so passes 20 without landing on it. The
  // next one reaches 29, still below 30.
  const double at_24 = stats.GetStats().throughput_mbps;
  EXPECT_NE(at_24, at_ten);
  stats.UpdateStatsBatch(5, 500);
  EXPECT_EQ(stats.GetStats().throughput_mbps, at_24);
}

// The samples are out of order on purpose, so that current, minimum and maximum come from
// different ones. The average is 60 / 3 = 20 ms.
TEST(ClientStatisticsTest, LatencyRecords) {
  LatencyStats stats;
  stats.UpdateLatency(30ms);
  stats.UpdateLatency(10ms);
  stats.UpdateLatency(20ms);
  LatencyStats::Snapshot s = stats.GetLatencyStats();
  EXPECT_EQ(s.current, Clock::duration(20ms));
  EXPECT_EQ(s.average, Clock::duration(20ms));
  EXPECT_EQ(s.max, Clock::duration(30ms));
  EXPECT_EQ(s.min, Clock::duration(10ms));
}

// The default ping fails, so no test sends a real echo by accident. The dialer stays unset, so the
// TCP fallback returns without a sample unless a test supplies one.
StatisticsDeps Deps(bool connected = true) {
  StatisticsDeps deps;
  deps.isConnected = [connected] { return connected; };
  deps.serverHost = "127.0.0.1";
  deps.workerThreads = 4;
  deps.ping = [](const Ctx&, const std::string&) { return Error::New("no reply"); };
  return deps;
}

TEST(ClientStatisticsTest, ReportRowsFollowWhatHasBeenMeasured) {
  Recorder rec;
  auto stats = std::make_shared<ClientStatistics>(Deps(), rec.log());
  // Receives before anything is sent: 3000 bytes are 2.9 KB, and there is still no connection
  // duration, since receiving alone does not set the start time.
  stats->UpdateReceiveStatsBatch(3, 3000);
  stats->LogPerformanceStats();
  std::vector<std::string> lines = rec.Texts(L::kInfo);
  ASSERT_EQ(lines.size(), 7u);  // borders, title, sent, received, speed; no latency, no duration
  EXPECT_EQ(lines[3], "\u2502 Bytes sent                    0 B \u2502");
  EXPECT_EQ(lines[4], "\u2502 Bytes received             2.9 KB \u2502");
  EXPECT_EQ(lines[5], "\u2502 Average speed           0.00 Mbps \u2502");

  rec.Clear();
  // The first sent packet sets the start time, which adds the duration row and makes eight lines.
  stats->UpdateSendStats(1024);
  stats->CountDroppedPacket();
  auto map = stats->GetPerformanceStats();
  EXPECT_EQ(std::get<uint64_t>(map["packets_dropped"]), 1u);
  // std::get throws if the value was stored under another type, so this checks the variant
  // alternative as well as the number.
  EXPECT_EQ(std::get<int64_t>(map["mtu_optimized_buffer"]), 1472);
  EXPECT_EQ(std::get<int64_t>(map["worker_threads"]), 4);
  stats->LogPerformanceStats();
  lines = rec.Texts(L::kInfo);
  ASSERT_EQ(lines.size(), 8u);
  // Row index 6 follows the two borders, the title and three traffic rows; it reads 0s as long as
  // less than a second has passed since the send.
  EXPECT_EQ(lines[6], "\u2502 Connection duration            0s \u2502");
}

// Follows one measurement through a failed ping to a successful connect, then repeats it with the
// port closed to see that the old sample survives.
TEST(ClientStatisticsTest, AFailedPingFallsBackToATcpConnectThroughTheUplink) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back for use as the
  // server port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  Recorder rec;
  StatisticsDeps deps = Deps();
  deps.serverPort = ntohs(addr.sin_port);
  int dials = 0;
  deps.physicalDialer = [&](Clock::duration limit) -> Result<std::shared_ptr<TunnelDialer>> {
    // The limit handed to the dialer must be the three seconds that measureTCPLatency also uses
    // for its deadline.
    EXPECT_EQ(limit, Clock::duration(3s));
    ++dials;
    return NewSystemDialer();
  };
  auto stats = std::make_shared<ClientStatistics>(deps, rec.log());
  stats->measureLatency();
  EXPECT_EQ(dials, 1);
  EXPECT_GT(stats->latencyStats().GetLatencyStats().current, Clock::duration::zero());

  ::close(listener);  // now refused: a warning, no new sample
  // Taken before the refused attempt, so the comparison at the end can show that a failure changes
  // nothing.
  const auto before = stats->latencyStats().GetLatencyStats();
  stats->measureLatency();
  const std::vector<std::string> warns = rec.Texts(L::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  // Finding the text at position 0 tests the prefix alone, because the system's error text after
  // it may vary.
  EXPECT_EQ(warns[0].rfind("Latency measurement failed: ", 0), 0u) << warns[0];
  EXPECT_EQ(stats->latencyStats().GetLatencyStats().current, before.current);

  // Not connected: no sample at all.
  auto idle = std::make_shared<ClientStatistics>(Deps(false), rec.log());
  // A minimum of zero is the mark for no sample, so this shows that the connection check comes
  // before any measurement.
  idle->measureLatency();
  EXPECT_EQ(idle->latencyStats().GetLatencyStats().min, Clock::duration::zero());
}

// Runs the monitor at its shortest whole interval, one second. The pings counter and the recorder
// are locals used by a detached thread, so each stop is followed by a wait for the stopped line
// before the test goes on.
TEST(ClientStatisticsTest, TheMonitorRunsOnceAndReportsWhileConnected) {
  Recorder rec;
  StatisticsDeps deps = Deps();
  deps.statsInterval = 1;
  // Atomic because the ping callback runs on the monitor's thread while the test reads the count.
  std::atomic<int> pings{0};
  deps.ping = [&](const Ctx&, const std::string&) {
    ++pings;
    return Error();
  };
  auto stats = std::make_shared<ClientStatistics>(deps, rec.log());
  stats->StartPerformanceMonitor();
  // The second call must find the first monitor running and return with a log line, without
  // starting another thread; the single started line checked later confirms it.
  stats->StartPerformanceMonitor();
  EXPECT_EQ(rec.Count("Performance monitor already running, skipping duplicate start"), 1);
  const auto deadline = Clock::now() + 10s;
  while (rec.Count("Running periodic performance check...") < 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(pings.load(), 1);
  stats->StopPerformanceMonitor();
  while (rec.Count("Performance monitor stopped") < 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.Count("Performance monitor started, interval: 1s"), 1);
  EXPECT_EQ(rec.Count("Performance monitor stop signal received"), 1);
  // A new monitor may start after the stop; its task ends before the log goes away.
  stats->StartPerformanceMonitor();
  // Stopping at once still gives a started line, because the task logs it before it first looks at
  // the stop signal.
  stats->StopPerformanceMonitor();
  while (rec.Count("Performance monitor stopped") < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.Count("Performance monitor started, interval: 1s"), 2);
}

// Runs the real PingOnce inside one end of a virtual Ethernet pair, first towards the other end
// and then towards an address that neither end holds. Without the right to create namespaces the
// test is skipped.
TEST(LatencyPingTest, PingsANamespacePeerAndFailsBoundedWithoutOne) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs network namespaces";
  auto pair = testsupport::VethPair::Create("lping", "10.68.0.2", "10.68.0.1");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  // Starts as an error so that a reply that was not obtained cannot pass for success.
  Error reply = Error::New("not run");
  Error silent = Error::New("not run");
  Clock::duration silent_took{};
  ASSERT_FALSE(pair->a->RunInside([&] {
    reply = PingOnce(Context::Background(), "10.68.0.1");
    const auto start = Clock::now();
    silent = PingOnce(Context::Background(), "10.68.0.9");
    silent_took = Clock::now() - start;
  }));
  EXPECT_FALSE(reply) << reply.message();
  EXPECT_TRUE(silent);
  // The unanswered ping has to give up by itself. The monitor waits for it before trying TCP, so
  // an endless ping would stall the reports.
  EXPECT_LT(silent_took, 6s);
}

}  // namespace
}  // namespace velora
