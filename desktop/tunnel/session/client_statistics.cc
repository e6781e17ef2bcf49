/*
 * Collects packet counts and latency samples for one client and turns them into a map of values or
 * a boxed log report. Packet updates go straight to the send and receive records, while a detached
 * monitor task wakes at a fixed interval and, if connected, measures latency and then logs the
 * report. Latency comes from a ping, or from a timed TCP connect when the ping fails. The mutex_
 * here covers just the monitor's stop context and running flag. That context also serves as the
 * identity of a monitor run, so a task that ends late cannot clear the state of its successor.
 */
#include "desktop/tunnel/session/client_statistics.h"
#include "internal/runtime/shared_mutex.h"

#include <unistd.h>

#include <thread>

#include "desktop/foundation/config.h"
#include "desktop/network/physical/physical_dialer.h"
#include "desktop/tunnel/session/late_client.h"
#include "desktop/tunnel/session/latency_ping.h"
#include "desktop/tunnel/session/performance_text.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Used twice for one attempt: as the limit given to the dialer and as the deadline of the dial
// itself.
constexpr auto kTcpLatencyLimit = std::chrono::seconds(3);
constexpr int64_t kMtuOptimizedBuffer = 1472;

}  // namespace

// --- Records -------------------------------------------------------------------------------

void LatencyStats::UpdateLatency(Clock::duration d) {
  std::unique_lock<SharedMutex> lock(mutex);
  CurrentLatency = d;
  LastPingTime = Clock::now();
  // Zero stands for no sample yet, so the first sample sets the minimum. Samples of 30, 10 and 20
  // ms leave a minimum of 10, a maximum of 30 and an average of 60 / 3 = 20 ms.
  if (MinLatency == Clock::duration::zero() || MinLatency > d) MinLatency = d;
  if (MaxLatency < d) MaxLatency = d;
  ++MeasurementCount;
  LatencySum += d;
  // Dividing the running sum avoids the rounding drift of updating an average step by step. The
  // cast keeps the division signed, as the count is unsigned.
  AverageLatency = LatencySum / static_cast<int64_t>(MeasurementCount);
}

// Copies the four values under one shared lock, so they belong to the same sample.
LatencyStats::Snapshot LatencyStats::GetLatencyStats() const {
  std::shared_lock<SharedMutex> lock(mutex);
  return {CurrentLatency, AverageLatency, MaxLatency, MinLatency};
}

// --- Client statistics ---------------------------------------------------------------------

ClientStatistics::ClientStatistics(StatisticsDeps deps, std::shared_ptr<const TunnelLog> log)
    : deps_(std::move(deps)), log_(log ? std::move(log) : std::make_shared<TunnelLog>()) {}

ClientStatistics::~ClientStatistics() = default;

void ClientStatistics::UpdateReceiveStats(size_t packet_length) { receiveStats_.UpdateReceiveStats(1, packet_length); }
void ClientStatistics::UpdateReceiveStatsBatch(size_t packets, uint64_t bytes) {
  receiveStats_.UpdateReceiveStats(packets, bytes);
}
void ClientStatistics::UpdateSendStats(size_t packet_length) { sendStats_.UpdateStatsBatch(1, packet_length); }
void ClientStatistics::UpdateSendStatsBatch(size_t packets, uint64_t bytes) {
  sendStats_.UpdateStatsBatch(packets, bytes);
}
void ClientStatistics::CountDroppedPacket() {
  sendStats_.CountDropped(1);
}

// Each record is copied under its own lock, so the sent, received and latency figures may be
// moments apart. The stored types matter: LogPerformanceStats reads them with std::get, which
// throws if a key holds another alternative of the variant.
std::map<std::string, PerformanceValue> ClientStatistics::GetPerformanceStats() const {
  std::map<std::string, PerformanceValue> stats;
  const SendStats::Totals sent = sendStats_.GetStats();
  stats["packets_sent"] = sent.packets_sent;
  stats["bytes_sent"] = sent.bytes_sent;
  stats["packets_dropped"] = sent.packets_dropped;
  stats["throughput_mbps"] = sent.throughput_mbps;
  const auto [packets, bytes] = receiveStats_.GetReceiveStats();
  stats["packets_received"] = packets;
  stats["bytes_received"] = bytes;
  const LatencyStats::Snapshot latency = latencyStats_.GetLatencyStats();
  stats["current_latency"] = latency.current;
  stats["average_latency"] = latency.average;
  stats["max_latency"] = latency.max;
  stats["min_latency"] = latency.min;
  if (deps_.hasConfig) {
    stats["mtu_optimized_buffer"] = kMtuOptimizedBuffer;
    stats["worker_threads"] = deps_.workerThreads;
  }
  return stats;
}

// Builds the rows from one snapshot of the map. Byte counts and speed appear even at zero; latency
// and duration are left out until there is something to show.
void ClientStatistics::LogPerformanceStats() const {
  const std::map<std::string, PerformanceValue> stats = GetPerformanceStats();
  std::vector<std::pair<std::string, std::string>> rows;
  auto has = [&](const char* key) { return stats.count(key) > 0; };
  if (has("bytes_sent")) rows.emplace_back(log_->Text("bytes_sent_label"), formatBytes(std::get<uint64_t>(stats.at("bytes_sent"))));
  if (has("bytes_received")) {
    rows.emplace_back(log_->Text("bytes_received_label"), formatBytes(std::get<uint64_t>(stats.at("bytes_received"))));
  }
  if (has("throughput_mbps")) {
    rows.emplace_back(log_->Text("average_speed_label"), Sprintf("%.2f Mbps", std::get<double>(stats.at("throughput_mbps"))));
  }
  if (has("current_latency")) {
    const Clock::duration current = std::get<Clock::duration>(stats.at("current_latency"));
    // A current latency of zero means nothing has been measured, so the row is omitted.
    if (current > Clock::duration::zero()) rows.emplace_back(log_->Text("current_latency_label"), formatLatency(current));
  }
  const SendStats::TimePoint start = sendStats_.StartTime();
  // A default time point means no start has been recorded. The start is system_clock time, so the
  // duration has to be taken from that clock and moves if the system time is changed.
  if (start != SendStats::TimePoint{}) {
    rows.emplace_back(log_->Text("connection_duration"),
                      formatDuration(std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - start)));
  }
  for (const std::string& line : performanceReportLines(log_->Text("performance_stats_report"), rows)) {
    // The line is passed as an argument and not as the format, so a percent sign in a translated
    // label is printed as it stands.
    log_->Raw(L::kInfo, "SYS", "%s", line);
  }
}

// Blocks for as long as the ping and a possible TCP connect take, so it belongs on the monitor's
// thread and not on the data path.
void ClientStatistics::measureLatency() {
  if (!deps_.isConnected || !deps_.isConnected()) return;
  const Clock::time_point start = Clock::now();
  const Error ping = deps_.ping ? deps_.ping(Context::Background(), deps_.serverHost)
                                : PingOnce(Context::Background(), deps_.serverHost);
  // An Error converts to true on failure, so this branch is the successful ping.
  if (!ping) {
    latencyStats_.UpdateLatency(Clock::now() - start);
    return;
  }
  measureTCPLatency();
}

void ClientStatistics::measureTCPLatency() {
  // The clock starts before the dialer is made, so the sample includes that set-up as well as the
  // connect.
  const Clock::time_point start = Clock::now();
  if (!deps_.physicalDialer) return;
  Result<std::shared_ptr<TunnelDialer>> dialer = deps_.physicalDialer(kTcpLatencyLimit);
  if (!dialer.ok()) return;
  const std::string port = std::to_string(deps_.serverPort);
  Result<int> fd = (*dialer)->Dial(Context::Background(), DialNetwork::kTcp, deps_.serverHost, port,
                                   Clock::now() + kTcpLatencyLimit);
  // A failed connect is logged and adds no sample, which leaves the previous latency values
  // standing.
  if (!fd.ok()) {
    log_->Key(L::kWarn, "SYS", "sys.latency_measure_failed", fd.error());
    return;
  }
  // Recorded before the socket is closed, so the close does not count towards the latency.
  latencyStats_.UpdateLatency(Clock::now() - start);
  ::close(*fd);
}

// Starts at most one current monitor. The flag is checked and set under one lock, so of two
// simultaneous callers one starts the task and the other just logs. The object must be owned by a
// shared_ptr, because shared_from_this throws otherwise.
void ClientStatistics::StartPerformanceMonitor() {
  Ctx stop;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (perfMonitorRunning_) {
      // Released first so that mutex_ is not held while the log is written.
      lock.unlock();
      log_->Key(L::kDebug, "SYS", "performance_monitor_already_running");
      return;
    }
    stop = Context::WithCancel(Context::Background());
    perfMonitorStop_ = stop;
    perfMonitorRunning_ = true;
  }
  const Clock::duration interval = SaturatingSeconds(deps_.statsInterval > 0 ? deps_.statsInterval : 300);
  // The thread is detached and holds a shared_ptr to this object, which keeps the statistics alive
  // until the task has ended.
  std::thread([self = shared_from_this(), stop, interval] { self->monitorTask(stop, interval); }).detach();
}

// Signals the task and returns without waiting for it, so its last log lines may follow later.
// Clearing the flag here lets a new monitor start at once, even while the old task is finishing. A
// call with no monitor running does nothing.
void ClientStatistics::StopPerformanceMonitor() {
  Ctx stop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop = std::move(perfMonitorStop_);
    perfMonitorStop_ = nullptr;
    perfMonitorRunning_ = false;
  }
  if (stop) stop->Cancel();
}

void ClientStatistics::monitorTask(Ctx stop, Clock::duration interval) {
  log_->Key(L::kDebug, "SYS", "performance_monitor_started", GoDuration(interval));
  // Wake-ups follow a fixed schedule and not the end of the last report, so slow measurements do
  // not shift it. The saturating addition keeps a huge interval from overflowing the time point.
  Clock::time_point next = SaturatingAdd(Clock::now(), interval);
  for (;;) {
    const Clock::duration wait = next - Clock::now();
    // A true result means stop was signalled. An overdue wake-up waits zero, then skips the missed
    // slots: with a 10 s interval and work lasting from 10 to 25, the loop runs at once at 25 and
    // next at 30.
    if (stop->WaitFor(std::max(wait, Clock::duration::zero()))) break;
    while (next <= Clock::now()) next = SaturatingAdd(next, interval);
    if (!deps_.isConnected || !deps_.isConnected()) continue;
    log_->Key(L::kDebug, "SYS", "client.running_periodic_perf_check");
    measureLatency();
    LogPerformanceStats();
  }
  log_->Key(L::kDebug, "SYS", "performance_monitor_stop_received");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop the member is null, or belongs to a newer monitor if one was started meanwhile.
    // Comparing contexts keeps this task from marking that newer one as stopped.
    if (perfMonitorStop_ == stop) {
      perfMonitorRunning_ = false;
      perfMonitorStop_ = nullptr;
    }
  }
  log_->Key(L::kDebug, "SYS", "performance_monitor_stopped");
}

// Copies the interval, host, port and worker count now, so later changes to these settings are not
// seen; the dialer callback reads the configuration when it is called. The ping is left unset,
// which selects PingOnce.
std::shared_ptr<ClientStatistics> NewSessionStatistics(std::shared_ptr<LateClient> client,
                                                       std::shared_ptr<const Config> config,
                                                       std::shared_ptr<const TunnelLog> log) {
  StatisticsDeps deps;
  deps.isConnected = [client] {
    // The client may not be set yet; a null pointer counts as not connected, so the monitor skips
    // its work until then.
    std::shared_ptr<SstpClient> c = client->Get();
    return c && c->IsConnected();
  };
  deps.statsInterval = config->StatsInterval;
  deps.serverHost = config->ServerHost;
  deps.serverPort = config->ServerPort;
  deps.workerThreads = config->WorkerThreads;
  // Capturing the shared_ptr keeps the configuration alive for the raw pointer passed on below.
  deps.physicalDialer = [config](Clock::duration limit) -> Result<std::shared_ptr<TunnelDialer>> {
    Result<std::shared_ptr<PhysicalDialer>> dialer = physicalDialer(config.get(), "tcp", limit);
    if (!dialer.ok()) return dialer.error();
    return std::shared_ptr<TunnelDialer>(*dialer);
  };
  return std::make_shared<ClientStatistics>(std::move(deps), std::move(log));
}

}  // namespace velora
