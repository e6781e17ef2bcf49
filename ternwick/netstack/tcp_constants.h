// Constants and small helpers shared by the files of the TCP endpoint. Internal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace velora::netstack::tcp_internal {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

inline constexpr nanoseconds kMaxRTO = 60s;
inline constexpr nanoseconds kDelayedAck = 40ms;
inline constexpr uint32_t kTimestampLen = 12;
// The smallest MSS taken from a peer (RFC 9293 section 3.7.1 lets a host pick a floor):
// a smaller one would leave no room once options are subtracted.
inline constexpr uint32_t kMinPeerMSS = 88;
// In-order bytes acknowledged by one ACK at most while ACKs wait for the end of a
// dispatcher batch (RFC 5681 asks for every second segment; receive offload stretches it
// to what it merges into one, 64 KiB). Half the receive buffer bounds it too, so the
// sender always learns of room before the window it knows runs out.
inline constexpr int64_t kMaxBytesPerAck = 65535;
// Link slots an endpoint reserves at a time while it sends.
inline constexpr size_t kLinkSlotBatch = 32;
// Out-of-order blocks held per KiB of receive buffer, and SACK scoreboard blocks per KiB of
// send buffer (each at least kMinBlocks): what a peer can make an endpoint hold beyond its
// data stays proportional to its buffers. Further disjoint blocks are dropped (the peer
// sends the data again) or ignored (SACK is advisory).
inline constexpr int64_t kBufferBytesPerBlock = 1024;
inline constexpr size_t kMinBlocks = 64;
// What one block table entry costs, allocator overhead included (for TCPInfo::held_bytes).
inline constexpr uint64_t kBlockEntryBytes = 64;
inline size_t MaxBlocksFor(int64_t buffer_bytes) {
  return std::max(kMinBlocks, size_t(std::max<int64_t>(buffer_bytes, 0) / kBufferBytesPerBlock));
}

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
