// Traffic counters of one client: what it sent (packets, bytes, drops, average rate) and
// what it received. Created once with the client and kept across reconnects.
//
// The data path counts a whole batch of packets with one lock; the send rate is
// recomputed only when the packet count reaches or passes a multiple of 10, so counting
// stays a few additions per batch. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include "internal/runtime/shared_mutex.h"

#include "desktop/tunnel/session_hooks.h"

namespace velora {

using StatsClock = std::function<std::chrono::system_clock::time_point()>;

class SendStats {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Totals {
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_dropped = 0;
    double throughput_mbps = 0;
  };

  explicit SendStats(StatsClock now = nullptr);
  // One packet; the rate is recomputed at every call.
  void UpdateStats(uint64_t bytes);
  // `packets` packets of `bytes` bytes in all, sent now; the rate is recomputed when the
  // count reaches or passes a multiple of 10 (one packet: at every tenth).
  void UpdateStatsBatch(uint64_t packets, uint64_t bytes);
  void CountDropped(uint64_t packets);
  Totals GetStats() const;
  TimePoint StartTime() const;
  TimePoint LastSentTime() const;

 private:
  void countLocked(uint64_t packets, uint64_t bytes, bool always_rate);

  StatsClock now_;
  mutable SharedMutex mu_;
  Totals totals_;
  TimePoint start_{};
  TimePoint last_{};
};

class ReceiveStats {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit ReceiveStats(StatsClock now = nullptr);
  // `packets` packets whose length fields add up to `bytes`, received now.
  void UpdateReceiveStats(uint64_t packets, uint64_t bytes);
  // Packets and bytes received so far.
  std::pair<uint64_t, uint64_t> GetReceiveStats() const;
  TimePoint StartTime() const;
  TimePoint LastRecvTime() const;

 private:
  StatsClock now_;
  mutable SharedMutex mu_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  TimePoint start_{};
  TimePoint last_{};
};

// Bytes received and bytes sent, each read under its record's own lock; 0 for a record
// that does not exist.
std::pair<uint64_t, uint64_t> TrafficByteCounts(const SendStats* send, const ReceiveStats* receive);

// The client's statistics hook over the two records. The performance monitor is not
// part of this: its start and stop do nothing here.
class TrafficStatistics : public TunnelStatistics {
 public:
  explicit TrafficStatistics(StatsClock now = nullptr) : send_(now), receive_(now) {}
  void UpdateReceiveStats(size_t packet_length) override { receive_.UpdateReceiveStats(1, packet_length); }
  void UpdateSendStats(size_t packet_length) override { send_.UpdateStatsBatch(1, packet_length); }
  void UpdateReceiveStatsBatch(size_t packets, uint64_t bytes) override { receive_.UpdateReceiveStats(packets, bytes); }
  void UpdateSendStatsBatch(size_t packets, uint64_t bytes) override { send_.UpdateStatsBatch(packets, bytes); }
  void CountDroppedPacket() override { send_.CountDropped(1); }
  void StartPerformanceMonitor() override {}
  void StopPerformanceMonitor() override {}
  const SendStats* sendStats() const override { return &send_; }
  const ReceiveStats* receiveStats() const override { return &receive_; }

  const SendStats& send() const { return send_; }
  const ReceiveStats& receive() const { return receive_; }

 private:
  SendStats send_;
  ReceiveStats receive_;
};

}  // namespace velora
