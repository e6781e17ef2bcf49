// The feed pacer: with a feed bandwidth, the bytes all TCP flows write into the stack
// toward the client stay at nine tenths of it. Each native-to-virtual pump waits here
// before a write; admitted waiters are bounded and take the token bucket one at a time.
//
// Thread-safe: any number of pumps call wait at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/packetgateway/limits.h"

namespace velora::packetgateway {

extern const Error kErrPacerWaiterLimit;  // "TCP feed pacer waiter limit reached"

inline constexpr int64_t kMaxPacedWrite = 32'768;

struct TCPFeedPacerSnapshot {
  bool Enabled = false;
  int64_t BandwidthBits = 0;
  int64_t PayloadNanoBytesPerSecond = 0;  // bytes per second x 1e9
  int64_t Burst = 0;
  uint64_t Calls = 0, GrantedBytes = 0, WaitNanos = 0;
  int64_t PeakWaiters = 0;
  uint64_t Cancels = 0, AdmissionRejects = 0;
};

class tcpFeedPacer {
 public:
  tcpFeedPacer(int64_t waiterLimit, int64_t bandwidthBits);

  // Waits until n bytes (1 to 32,768) may be written; an error ends the caller's flow.
  Error wait(const Ctx& ctx, int64_t n);
  TCPFeedPacerSnapshot snapshot() const;

  double payloadRate() const { return rate_; }
  int64_t burst() const { return burst_; }
  int64_t waiters() const { return current_; }

 private:
  bool admit();
  // The token bucket; the caller holds the turn.
  Error take(const Ctx& ctx, int64_t n);

  const int64_t waiterLimit_;
  const int64_t bandwidthBits_;
  const double rate_;  // bytes per second
  const int64_t burst_;

  std::mutex turnMu_;
  std::condition_variable turnCv_;
  bool turnHeld_ = false;
  // Under turnMu_: the bucket's tokens at `refilled_`.
  double tokens_;
  std::chrono::steady_clock::time_point refilled_;

  std::atomic<uint64_t> calls_{0}, granted_{0}, waitNanos_{0}, cancels_{0}, rejects_{0};
  std::atomic<int64_t> current_{0}, peak_{0};
};

// A pacer for the gateway; kErrPacketRejected for a profile other than 1 or 2, a
// bandwidth outside 1 to 1e9 bits per second, or a waiter limit outside 1 to 256.
Result<std::shared_ptr<tcpFeedPacer>> newTCPFeedPacerForBandwidth(ResourceProfile profile, int64_t waiterLimit,
                                                                  int64_t bandwidthBits);

}  // namespace velora::packetgateway
