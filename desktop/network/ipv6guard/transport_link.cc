// The transport adapter's link facts, shared by both platforms' transport guards.
#include <algorithm>

#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "internal/netaddr/ip_address.h"

namespace velora {
namespace {

// Unique local addresses count as global here, because the tests refuse just the listed kinds:
// fd00::1 passes.
bool GlobalIPv6(const netaddr::IPAddr& a) {
  if (a.is4 || a.Is4In6() || a.IsUnspecified() || a.IsMulticast()) return false;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match, while fec0
  // gives 0xc0 and does not.
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return false;  // link-local
  const std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes != loopback;
}

// Host bits are cleared first, so 2001:db8::5 and 2001:db8::9 with 64 bits give one text and the
// duplicate check in transportNeighbors can compare strings.
std::string Prefix(const std::array<uint8_t, 16>& bytes, int bits) {
  netaddr::IPAddr addr;
  addr.bytes = netaddr::MaskBytes(bytes, bits);
  return netaddr::FormatIPAddr(addr) + "/" + std::to_string(bits);
}

}  // namespace

Result<int64_t> transportInterfaceIndex(const std::vector<TransportInterfaceRow>& rows, const std::string& local) {
  auto address = netaddr::ParseIPAddr(local);
  if (!address || address->is4) return Error::New("IPv6 transport interface is absent");
  std::optional<int64_t> found;
  for (const TransportInterfaceRow& row : rows) {
    if (!row.Up) continue;
    // A zone may be an interface name or a decimal index: fe80::1%12 fits the row with Index 12.
    // Without a zone, a link-local address held by two interfaces that are up ends in the
    // ambiguity error.
    if (!address->zone.empty() && address->zone != row.Name && address->zone != std::to_string(row.Index)) continue;
    const bool holds = std::any_of(row.Addresses.begin(), row.Addresses.end(), [&](const std::string& text) {
      auto prefix = netaddr::ParseIPPrefix(text);
      auto bare = prefix ? std::optional<netaddr::IPAddr>(prefix->addr) : netaddr::ParseIPAddr(text);
      return bare && !bare->is4 && bare->bytes == address->bytes;
    });
    if (!holds) continue;
    // Repeated rows with the same index are no conflict; a second, different index is an error,
    // not a silent first match.
    if (found && *found != row.Index) return Error::New("ambiguous IPv6 transport interface");
    found = row.Index;
  }
  if (!found) return Error::New("IPv6 transport interface is absent");
  return *found;
}

std::vector<std::string> transportNeighbors(const std::vector<TransportRouteRow>& rows, uint64_t id) {
  std::vector<std::string> out;
  auto add = [&out](std::string prefix) {
    if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(std::move(prefix));
  };
  for (const TransportRouteRow& row : rows) {
    if (row.Interface != id) continue;
    auto destination = netaddr::ParseIPPrefix(row.Destination);
    auto hop = netaddr::ParseIPAddr(row.NextHop);
    if (!destination || destination->addr.is4 || !hop || hop->is4) continue;
    if (GlobalIPv6(*hop)) {
      add(Prefix(hop->bytes, 128));
    } else if (hop->IsUnspecified() && destination->bits >= 1 && GlobalIPv6(destination->addr)) {
      add(Prefix(destination->addr.bytes, destination->bits));
    }
  }
  return out;
}

}  // namespace velora
