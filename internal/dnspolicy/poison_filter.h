// PoisonFilter: recognises answer addresses that a genuine public DNS answer does not
// contain — a built-in list of known poison addresses, built-in reserved IPv4 ranges,
// and the user's additions (addresses, IPv4 ranges, IPv6 prefixes).
//
// Thread-safe: IsPoisoned and Count take a shared lock and may run on many threads;
// AddPoisonIPs takes it exclusively (the proxy adds entries before serving starts).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include "internal/runtime/shared_mutex.h"
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/dnspolicy/dns_log.h"

namespace velora::dnspolicy {

// An inclusive IPv4 range, addresses read as big-endian numbers.
struct ipRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

using IPList = std::vector<std::vector<uint8_t>>;

class PoisonFilter {
 public:
  // `logger` may be empty.
  explicit PoisonFilter(LogSink logger = nullptr);
  PoisonFilter(const PoisonFilter&) = delete;
  PoisonFilter& operator=(const PoisonFilter&) = delete;

  // `address` is 4 bytes, or 16 bytes (IPv4-mapped forms count as IPv4); any other
  // length is never poisoned.
  bool IsPoisoned(std::span<const uint8_t> address) const;
  bool HasPoisonedIP(const IPList& addresses) const;
  IPList GetPoisonedIPs(const IPList& addresses) const;
  IPList FilterCleanIPs(const IPList& addresses) const;

  // Adds addresses, "a.b.c.d/n" ranges and IPv6 prefixes; returns how many entries
  // were accepted (blank and "#" entries and invalid texts are skipped). An IPv4-mapped
  // prefix of length 96 or more stands for the IPv4 range of its last 32 bits; a shorter
  // one is skipped.
  int AddPoisonIPs(const std::vector<std::string>& entries);

  // (single entries, range entries) after merging.
  std::pair<int, int> Count() const;

 private:
  void loadBuiltin();
  bool isPoisonedIPv4(uint32_t address) const;

  mutable SharedMutex mu_;
  std::unordered_set<uint32_t> poisonIPs_;
  std::vector<ipRange> poisonRanges_;  // sorted by start, merged
  std::set<std::array<uint8_t, 16>> ipv6IPs_;
  std::set<std::pair<std::array<uint8_t, 16>, int>> ipv6Ranges_;  // host bits cleared
  LogSink logger_;
};

std::shared_ptr<PoisonFilter> NewPoisonFilter(LogSink logger = nullptr);

// Sorts `ranges` by start and joins overlapping and adjacent ones.
std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges);

}  // namespace velora::dnspolicy
