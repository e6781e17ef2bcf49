// Constants and small helpers shared by the files of the TCP endpoint. Internal.
#pragma once

#include <chrono>
#include <cstdint>

namespace velora::netstack::tcp_internal {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

inline constexpr nanoseconds kMinRTO = 200ms;
inline constexpr nanoseconds kMaxRTO = 60s;
inline constexpr nanoseconds kInitialRTO = 1s;
inline constexpr nanoseconds kDelayedAck = 40ms;
inline constexpr nanoseconds kFinWait2Timeout = 60s;
inline constexpr int kMaxRetries = 15;
inline constexpr int kMaxSynAckRetries = 5;
inline constexpr uint32_t kTimestampLen = 12;

// ms clock for timestamps, shared epoch per process only as a time origin (not state).
inline uint32_t MillisNow() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

inline int WindowScaleFor(int64_t buffer) {
  int shift = 0;
  while (shift < 14 && (buffer >> shift) > 65535) ++shift;
  return shift;
}

}  // namespace velora::netstack::tcp_internal
