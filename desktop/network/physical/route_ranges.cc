/*
 * Treats IPv4 space as a number line to turn route targets into CIDR blocks. Targets become
 * intervals that are sorted, merged, inverted on request, and then cut into the largest aligned
 * blocks. The capture function gathers whatever must bypass the tunnel and asks for the inverted
 * result. Neither function keeps state between calls.
 */
#include "desktop/network/physical/route_ranges.h"

#include <algorithm>
#include <bit>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/local_interfaces.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

struct Interval {
  uint64_t first, last;
};

constexpr uint64_t kLastAddress = 0xFFFFFFFFull;

std::string U32Text(uint64_t v) {
  return Sprintf("%d.%d.%d.%d", static_cast<int64_t>((v >> 24) & 255), static_cast<int64_t>((v >> 16) & 255),
                 static_cast<int64_t>((v >> 8) & 255), static_cast<int64_t>(v & 255));
}

}  // namespace

Result<std::vector<std::string>> ipv4RouteRanges(const std::vector<std::string>& targets, bool complement) {
  std::vector<Interval> intervals;
  for (const std::string& raw : targets) {
    const std::string_view target = TrimSpace(raw);
    if (target.empty()) continue;
    const Error invalid = Errorf("invalid IPv4 exclusion %q", raw);
    std::optional<IPAddr> ip;
    int length = 32;
    if (target.find('/') == std::string_view::npos) {
      ip = ParseIP(target);
    } else {
      auto prefix = netaddr::ParseIPPrefix(target);
      if (prefix) {
        ip = prefix->addr;
        length = prefix->bits;
      }
    }
    // Refusing length 0 also keeps the shift below at 31 or less.
    if (!ip || !ip->is4 || length == 0) return invalid;
    const uint64_t v = (uint64_t{ip->bytes[0]} << 24) | (uint64_t{ip->bytes[1]} << 16) | (uint64_t{ip->bytes[2]} << 8) |
                       ip->bytes[3];
    const uint64_t size = uint64_t{1} << (32 - length);
    const uint64_t first = v & ~(size - 1) & kLastAddress;
    intervals.push_back({first, first + size - 1});
  }
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.first != b.first ? a.first < b.first : a.last < b.last; });
  std::vector<Interval> merged;
  for (const Interval& i : intervals) {
    if (merged.empty() || i.first > merged.back().last + 1) merged.push_back(i);
    else merged.back().last = std::max(merged.back().last, i.last);
  }
  if (complement) {
    std::vector<Interval> gaps;
    // The lowest address not yet covered. It reaches 2^32 when an interval ends at the last
    // address, and then no tail gap is added.
    uint64_t next = 0;
    for (const Interval& i : merged) {
      if (i.first > next) gaps.push_back({next, i.first - 1});
      next = i.last + 1;
    }
    if (next <= kLastAddress) gaps.push_back({next, kLastAddress});
    merged = std::move(gaps);
  }
  std::vector<std::string> out;
  for (const Interval& i : merged) {
    uint64_t start = i.first;
    while (start <= i.last) {
      const int zeros = start == 0 ? 32 : std::countr_zero(static_cast<uint32_t>(start));
      const int fit = std::bit_width(i.last - start + 1) - 1;
      const int power = std::min(zeros, fit);
      // Only an interval spanning the whole space gets here. Two halves stand in for a /0, which
      // would collide with the default route.
      if (power == 32) {
        if (!complement) return Error::New("IPv4 exclusions would replace the physical default route");
        out.push_back("0.0.0.0/1");
        out.push_back("128.0.0.0/1");
        break;
      }
      out.push_back(U32Text(start) + "/" + std::to_string(32 - power));
      start += uint64_t{1} << power;
    }
  }
  return out;
}

Result<std::vector<std::string>> ipv4CapturePrefixesFrom(const CapturePrefixInputs& in,
                                                         const std::vector<routeSyncInterface>& interfaces) {
  std::vector<std::string> targets = in.exclude_routes;
  targets.insert(targets.end(), in.extra_targets.begin(), in.extra_targets.end());
  if (!in.resolved_server_ip.empty()) targets.push_back(in.resolved_server_ip);
  if (in.protect_local_network) {
    targets.insert(targets.end(), in.local_networks.begin(), in.local_networks.end());
    if (in.auto_detect_local) {
      for (const routeSyncInterface& iface : interfaces) {
        // Networks of down interfaces and of the tunnel itself get no hole.
        if (!iface.Up || iface.Name == in.tun_name) continue;
        for (const std::string& prefix : iface.Addresses) {
          const size_t slash = prefix.find('/');
          const std::string network =
              IPv4NetworkOf(prefix.substr(0, slash), slash == std::string::npos ? 32 : std::atoi(prefix.c_str() + slash + 1));
          if (!network.empty()) targets.push_back(network);
        }
      }
    }
  }
  std::vector<std::string> v4;
  for (const std::string& t : targets) {
    const std::string_view trimmed = TrimSpace(t);
    const std::string_view host = trimmed.substr(0, trimmed.find('/'));
    auto ip = ParseIP(host);
    if (ip && !ip->is4) continue;  // an IPv6 target has no IPv4 hole
    // Unparsable text is passed on so that ipv4RouteRanges reports it instead of it being dropped
    // silently.
    v4.push_back(t);
  }
  return ipv4RouteRanges(v4, true);
}

}  // namespace velora
