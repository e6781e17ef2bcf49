/*
 * Decides whether an answer address is poisoned by looking it up in sets of single addresses and
 * in address ranges. IPv4 addresses become big-endian numbers, searched in a hash set and then in
 * a sorted, disjoint range list; IPv6 uses sets of exact addresses and of masked prefixes.
 * IPv4-mapped IPv6 goes the IPv4 way, both when entries are added and when they are looked up.
 * mergeRanges restores the order the range search depends on, so it must run after ranges are
 * appended and before the lock is released.
 */
#include "internal/dnspolicy/poison_filter.h"

#include <algorithm>
#include <mutex>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/strings.h"

namespace velora::dnspolicy {
namespace {

// Addresses that poisoned answers are known to carry.
constexpr const char* kBuiltinPoisonIPs[] = {
    "4.36.66.178",     "8.7.198.45",      "23.89.5.60",      "37.61.54.158",    "42.123.125.237",
    "46.82.174.68",    "49.2.123.56",     "54.76.135.1",     "59.24.3.173",     "64.33.88.161",
    "64.33.99.47",     "64.66.163.251",   "65.104.202.252",  "65.160.219.113",  "66.45.252.237",
    "72.14.205.99",    "72.14.205.104",   "77.4.7.92",       "78.16.49.15",     "93.46.8.89",
    "108.160.166.92",  "159.106.121.75",  "169.132.13.103",  "188.5.4.96",      "189.163.17.5",
    "192.67.198.6",    "197.4.4.12",      "200.2.154.2",     "202.106.1.2",     "202.181.7.85",
    "203.98.7.65",     "207.12.88.98",    "208.56.31.43",    "209.36.73.33",    "209.145.54.50",
    "209.220.30.174",  "211.94.66.147",   "213.169.251.35",  "216.221.188.182", "216.234.179.13",
    "243.185.187.39",  "249.129.46.48",   "253.157.14.165",  "2.1.1.2",         "31.13.74.40",
    "74.125.127.102",  "74.125.155.102",  "74.125.39.102",   "74.125.39.113",   "113.11.194.190",
    "118.5.49.6",      "123.126.249.238", "125.211.213.132", "183.207.229.11",  "183.207.232.11",
    "220.250.64.20",   "221.179.46.190",  "110.249.209.42",  "123.129.254.12",  "123.129.254.13",
    "123.129.254.14",  "123.129.254.15",
};

// Reserved IPv4 ranges that no public answer contains.
constexpr const char* kBuiltinSuspiciousRanges[] = {
    "0.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",    "169.254.0.0/16",
    "192.0.0.0/24",   "192.0.2.0/24",    "198.18.0.0/15",  "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",
};

uint32_t ToUint32(const uint8_t* b) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

ipRange RangeOf(uint32_t network, int bits) {
  const uint32_t host = bits >= 32 ? 0 : (bits <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> bits));
  const uint32_t start = network & ~host;
  return ipRange{start, start | host};
}

}  // namespace

std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges) {
  if (ranges.empty()) return ranges;
  std::sort(ranges.begin(), ranges.end(),
            [](const ipRange& a, const ipRange& b) { return a.start < b.start; });
  std::vector<ipRange> merged{ranges.front()};
  for (size_t i = 1; i < ranges.size(); ++i) {
    ipRange& current = merged.back();
    // The sum is taken in 64 bits because an end of 0xFFFFFFFF plus 1 would wrap to 0. The +1
    // joins neighbours: {0,5} and {6,8} become {0,8}, while {42,50} after an end of 40 stays
    // separate.
    if (static_cast<uint64_t>(ranges[i].start) > static_cast<uint64_t>(current.end) + 1) {
      merged.push_back(ranges[i]);
    } else {
      // The maximum matters when a range lies inside the current one: {10,100} followed by {20,30}
      // must keep 100.
      current.end = std::max(current.end, ranges[i].end);
    }
  }
  return merged;
}

// loadBuiltin logs, so it has to run after `logger_` is initialised. It takes no lock, as no other
// thread can know the object yet.
PoisonFilter::PoisonFilter(LogSink logger) : logger_(std::move(logger)) { loadBuiltin(); }

std::shared_ptr<PoisonFilter> NewPoisonFilter(LogSink logger) {
  return std::make_shared<PoisonFilter>(std::move(logger));
}

void PoisonFilter::loadBuiltin() {
  // Both lists must hold only texts that parse, since the results are dereferenced without a
  // check.
  for (const char* text : kBuiltinPoisonIPs) {
    auto addr = netaddr::ParseIPAddr(text);
    poisonIPs_.insert(ToUint32(addr->bytes.data()));
  }
  std::vector<ipRange> ranges;
  for (const char* text : kBuiltinSuspiciousRanges) {
    auto prefix = netaddr::ParseIPPrefix(text);
    ranges.push_back(RangeOf(ToUint32(prefix->addr.bytes.data()), prefix->bits));
  }
  poisonRanges_ = mergeRanges(std::move(ranges));
  Logf(logger_, "PoisonFilter: loaded %d builtin poison IPs + %d suspicious ranges", poisonIPs_.size(),
       poisonRanges_.size());
}

bool PoisonFilter::isPoisonedIPv4(uint32_t address) const {
  if (poisonIPs_.count(address) != 0) return true;
  auto it = std::lower_bound(poisonRanges_.begin(), poisonRanges_.end(), address,
                             [](const ipRange& r, uint32_t a) { return r.end < a; });
  return it != poisonRanges_.end() && it->start <= address;
}

bool PoisonFilter::IsPoisoned(std::span<const uint8_t> address) const {
  std::shared_lock lock(mu_);
  if (address.size() == 4) return isPoisonedIPv4(ToUint32(address.data()));
  if (address.size() != 16) return false;
  std::array<uint8_t, 16> bytes;
  std::copy(address.begin(), address.end(), bytes.begin());
  netaddr::IPAddr addr;
  addr.bytes = bytes;
  if (addr.Is4In6()) return isPoisonedIPv4(ToUint32(bytes.data() + 12));
  if (ipv6IPs_.count(bytes) != 0) return true;
  if (ipv6Ranges_.empty()) return false;
  // Prefixes are stored masked together with their length, so the address is masked to each
  // possible length and looked up as that exact pair.
  for (int bits = 0; bits <= 128; ++bits) {
    if (ipv6Ranges_.count({netaddr::MaskBytes(bytes, bits), bits}) != 0) return true;
  }
  return false;
}

// The lock is taken anew for each address, so a concurrent AddPoisonIPs may take effect partway
// through a list. The same holds for the two list functions below.
bool PoisonFilter::HasPoisonedIP(const IPList& addresses) const {
  return std::any_of(addresses.begin(), addresses.end(), [this](const auto& a) { return IsPoisoned(a); });
}

IPList PoisonFilter::GetPoisonedIPs(const IPList& addresses) const {
  IPList out;
  for (const auto& a : addresses) {
    if (IsPoisoned(a)) out.push_back(a);
  }
  return out;
}

IPList PoisonFilter::FilterCleanIPs(const IPList& addresses) const {
  IPList out;
  for (const auto& a : addresses) {
    // Addresses of a length other than 4 or 16 bytes are kept, as IsPoisoned answers false for
    // them.
    if (!IsPoisoned(a)) out.push_back(a);
  }
  return out;
}

int PoisonFilter::AddPoisonIPs(const std::vector<std::string>& entries) {
  // Held for the whole batch, so readers see neither half of it nor the range list while it is
  // unsorted.
  std::unique_lock lock(mu_);
  int accepted = 0;
  bool rangesAdded = false;
  for (const std::string& raw : entries) {
    const std::string entry = TrimmedString(raw);
    if (entry.empty() || entry[0] == '#') continue;
    // True IPv6 prefixes and addresses are taken out first; what remains is IPv4, IPv4-mapped,
    // zoned or invalid.
    if (auto prefix = netaddr::ParseIPPrefix(entry); prefix && !prefix->addr.is4 && !prefix->addr.Is4In6()) {
      ipv6Ranges_.insert({netaddr::MaskBytes(prefix->addr.bytes, prefix->bits), prefix->bits});
      ++accepted;
      continue;
    }
    if (auto addr = netaddr::ParseIPAddr(entry); addr && addr->zone.empty() && !addr->is4 && !addr->Is4In6()) {
      ipv6IPs_.insert(addr->bytes);
      ++accepted;
      continue;
    }
    // A zoned IPv6 address parses here but matches neither branch, so it is skipped without a log
    // line.
    if (entry.find('/') == std::string::npos) {
      auto addr = netaddr::ParseIPAddr(entry);
      if (!addr) {
        Logf(logger_, "PoisonFilter: skip invalid IP: %s", entry);
        continue;
      }
      if (addr->is4) {
        poisonIPs_.insert(ToUint32(addr->bytes.data()));
        ++accepted;
      } else if (addr->Is4In6()) {
        poisonIPs_.insert(ToUint32(addr->bytes.data() + 12));
        ++accepted;
      }
      continue;
    }
    auto prefix = netaddr::ParseIPPrefix(entry);
    if (!prefix) {
      Logf(logger_, "PoisonFilter: skip invalid CIDR: %s", entry);
      continue;
    }
    if (prefix->addr.is4) {
      poisonRanges_.push_back(RangeOf(ToUint32(prefix->addr.bytes.data()), prefix->bits));
    } else if (prefix->bits >= 96) {
      // An IPv4-mapped prefix stands for the IPv4 range its last 32 bits describe.
      poisonRanges_.push_back(RangeOf(ToUint32(prefix->addr.bytes.data() + 12), prefix->bits - 96));
    } else {
      continue;
    }
    rangesAdded = true;
    // Repeats are accepted again, although the sets and the merge keep them once.
    ++accepted;
  }
  // One merge after the loop avoids sorting the list again for each new range.
  if (rangesAdded) poisonRanges_ = mergeRanges(std::move(poisonRanges_));
  return accepted;
}

std::pair<int, int> PoisonFilter::Count() const {
  std::shared_lock lock(mu_);
  return {static_cast<int>(poisonIPs_.size() + ipv6IPs_.size()),
          static_cast<int>(ipv6Ranges_.size() + poisonRanges_.size())};
}

}  // namespace velora::dnspolicy
