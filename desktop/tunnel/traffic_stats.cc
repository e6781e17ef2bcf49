/*
 * Keeps running totals and first and last times for each direction, each record under its own
 * lock. Both ways of counting sent packets meet in countLocked, which also refreshes the average
 * rate; the receive side keeps no rate. Updates lock exclusively and getters share the lock, one
 * getter at a time, so two getter calls may see different moments. A start time equal to the
 * default time point means that nothing has been counted yet.
 */
#include "desktop/tunnel/traffic_stats.h"
#include "internal/runtime/shared_mutex.h"

#include <mutex>

namespace velora {
namespace {

StatsClock OrSystemClock(StatsClock now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

SendStats::SendStats(StatsClock now) : now_(OrSystemClock(std::move(now))) {}

void SendStats::UpdateStats(uint64_t bytes) {
  std::unique_lock<SharedMutex> lock(mu_);
  countLocked(1, bytes, /*always_rate=*/true);
}

void SendStats::UpdateStatsBatch(uint64_t packets, uint64_t bytes) {
  // Returns before the clock is read, so an empty batch neither starts the record nor moves its
  // last time.
  if (packets == 0) return;
  std::unique_lock<SharedMutex> lock(mu_);
  countLocked(packets, bytes, /*always_rate=*/false);
}

// The caller must hold mu_ exclusively.
void SendStats::countLocked(uint64_t packets, uint64_t bytes, bool always_rate) {
  const TimePoint now = now_();
  if (start_ == TimePoint{}) start_ = now;
  const uint64_t before = totals_.packets_sent;
  totals_.packets_sent += packets;
  totals_.bytes_sent += bytes;
  last_ = now;
  // Comparing whole tens also catches a batch that jumps over a multiple: 18 plus 3 gives 21, and
  // 2 > 1. From 21 to 25 both sides are 2, so the old rate stays.
  const bool tenth = totals_.packets_sent / 10 > before / 10;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // No time has passed at the first packet, and a system clock set back can make the span
  // negative; the previous rate then stays.
  if ((always_rate || tenth) && elapsed > 0) {
    totals_.throughput_mbps = static_cast<double>(totals_.bytes_sent) * 8 / elapsed / 1e6;
  }
}

void SendStats::CountDropped(uint64_t packets) {
  std::unique_lock<SharedMutex> lock(mu_);
  totals_.packets_dropped += packets;
}

SendStats::Totals SendStats::GetStats() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return totals_;
}

SendStats::TimePoint SendStats::StartTime() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return start_;
}

SendStats::TimePoint SendStats::LastSentTime() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return last_;
}

ReceiveStats::ReceiveStats(StatsClock now) : now_(OrSystemClock(std::move(now))) {}

void ReceiveStats::UpdateReceiveStats(uint64_t packets, uint64_t bytes) {
  if (packets == 0) return;
  const TimePoint now = now_();
  std::unique_lock<SharedMutex> lock(mu_);
  if (start_ == TimePoint{}) start_ = now;
  packets_ += packets;
  bytes_ += bytes;
  last_ = now;
}

std::pair<uint64_t, uint64_t> ReceiveStats::GetReceiveStats() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return {packets_, bytes_};
}

ReceiveStats::TimePoint ReceiveStats::StartTime() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return start_;
}

ReceiveStats::TimePoint ReceiveStats::LastRecvTime() const {
  std::shared_lock<SharedMutex> lock(mu_);
  return last_;
}

std::pair<uint64_t, uint64_t> TrafficByteCounts(const SendStats* send, const ReceiveStats* receive) {
  return {receive ? receive->GetReceiveStats().second : 0, send ? send->GetStats().bytes_sent : 0};
}

}  // namespace velora
