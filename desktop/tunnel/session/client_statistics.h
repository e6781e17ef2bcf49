// The client's traffic and performance statistics: sent and received SSTP packets, the
// latency to the server, and the performance monitor that writes a boxed report to the
// log at a fixed interval while connected.
//
// One per client, created with it and never reset by reconnects. Counting is on the data
// path: one lock, a few additions, the rate division only when the sent-packet count
// passes a multiple of 10. Each record has its own lock; the monitor runs on its own
// task and takes a latency sample (ping, else a TCP connect through the uplink) and
// writes the report. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <variant>

#include "internal/netio/dialer.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/tunnel/traffic_stats.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

struct LatencyStats {
  Clock::duration CurrentLatency{};
  Clock::duration AverageLatency{};
  Clock::duration MaxLatency{};
  Clock::duration MinLatency{};  // 0: none yet
  Clock::time_point LastPingTime{};
  Clock::duration LatencySum{};
  uint64_t MeasurementCount = 0;
  mutable SharedMutex mutex;

  void UpdateLatency(Clock::duration d);
  struct Snapshot {
    Clock::duration current, average, max, min;
  };
  Snapshot GetLatencyStats() const;
};

// What the statistics need of the client and the system.
struct StatisticsDeps {
  std::function<bool()> isConnected;
  // From the configuration.
  bool hasConfig = true;
  int64_t statsInterval = 300;  // seconds; 300 when 0 or less
  std::string serverHost;
  int64_t serverPort = 443;
  int64_t workerThreads = 0;
  // One ICMP echo to the host (PingOnce when unset).
  std::function<Error(const Ctx&, const std::string& host)> ping;
  // The uplink's dialer for "tcp" with the given connect limit.
  std::function<Result<std::shared_ptr<TunnelDialer>>(Clock::duration limit)> physicalDialer;
};

using PerformanceValue = std::variant<uint64_t, double, Clock::duration, int64_t>;

class ClientStatistics : public TunnelStatistics, public std::enable_shared_from_this<ClientStatistics> {
 public:
  ClientStatistics(StatisticsDeps deps, std::shared_ptr<const TunnelLog> log);
  ~ClientStatistics() override;

  void UpdateReceiveStats(size_t packet_length) override;
  void UpdateSendStats(size_t packet_length) override;
  void UpdateReceiveStatsBatch(size_t packets, uint64_t bytes) override;
  void UpdateSendStatsBatch(size_t packets, uint64_t bytes) override;
  void CountDroppedPacket() override;
  void StartPerformanceMonitor() override;
  void StopPerformanceMonitor() override;

  std::map<std::string, PerformanceValue> GetPerformanceStats() const;
  void LogPerformanceStats() const;
  // One latency sample (only while connected): ping, else a TCP connect.
  void measureLatency();
  void measureTCPLatency();

  const SendStats* sendStats() const override { return &sendStats_; }
  const ReceiveStats* receiveStats() const override { return &receiveStats_; }
  const LatencyStats& latencyStats() const { return latencyStats_; }

 private:
  void monitorTask(Ctx stop, Clock::duration interval);

  const StatisticsDeps deps_;
  const std::shared_ptr<const TunnelLog> log_;
  SendStats sendStats_;
  ReceiveStats receiveStats_;
  LatencyStats latencyStats_;

  std::mutex mutex_;
  Ctx perfMonitorStop_;
  bool perfMonitorRunning_ = false;
};

struct Config;
class LateClient;

// The statistics of a wired client: settings and uplink dialer from `config` (shared,
// read at each use), connection state from `client`.
std::shared_ptr<ClientStatistics> NewSessionStatistics(std::shared_ptr<LateClient> client,
                                                       std::shared_ptr<const Config> config,
                                                       std::shared_ptr<const TunnelLog> log);

}  // namespace velora
