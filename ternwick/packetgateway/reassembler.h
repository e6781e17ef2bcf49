// Strict reassembly of client fragments with bounded memory.
//
// Inconsistent fragments (overlaps, conflicting duplicates, changed headers, wrong ends)
// poison their key for `FragmentTTL`; every byte held, with overheads, is charged against
// `Limits.ReassemblyBytes`. Thread-safe (one internal lock): `add` runs on the input
// thread, `expire` on the reap thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/limits.h"

namespace velora::packetgateway {

struct fragmentKey {
  Address src, dst;
  uint32_t id = 0;
  uint8_t protocol = 0;
  friend bool operator==(const fragmentKey&, const fragmentKey&) = default;
};

struct fragmentKeyHash {
  size_t operator()(const fragmentKey& k) const;
};

struct fragmentPiece {
  int start = 0;
  std::vector<uint8_t> data;
  bool more = false;
};

struct fragmentGroup {
  std::chrono::steady_clock::time_point born;
  std::vector<uint8_t> header;   // offset-0 fragment's header, empty until it arrives
  std::vector<uint8_t> options;  // header bytes after the fixed header of the first fragment
  uint8_t next = 0;
  std::vector<fragmentPiece> pieces;  // sorted by start
  int end = -1;
  int64_t cost = 0;
};

struct ReassemblerStats {
  int64_t used = 0, peak = 0;
  uint64_t dropped = 0, expired = 0;
  size_t groups = 0, poisoned = 0;
};

class reassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit reassembler(const Limits& l) : limits_(l) {}

  // A finished datagram, nothing (kept, or an ignored duplicate), or kErrPacketRejected.
  Result<std::optional<std::vector<uint8_t>>> add(TimePoint now, const parsedPacket& p);
  void expire(TimePoint now);
  void close();
  ReassemblerStats stats() const;

 private:
  Error poisonLocked(TimePoint now, const fragmentKey& key);
  int64_t freeLocked() const { return limits_.ReassemblyBytes - used_; }
  void chargeLocked(int64_t n);

  mutable std::mutex mu_;
  Limits limits_;
  std::unordered_map<fragmentKey, fragmentGroup, fragmentKeyHash> groups_;
  std::unordered_map<fragmentKey, TimePoint, fragmentKeyHash> poisoned_;
  int64_t used_ = 0;
  int64_t peak_ = 0;
  uint64_t dropped_ = 0;
  uint64_t expired_ = 0;
};

}  // namespace velora::packetgateway
