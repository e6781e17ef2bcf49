/*
 * Chooses the DNS servers a tunnel announces, decides whether two network profiles describe the
 * same uplink, and turns resolver addresses into proxy upstreams. The functions keep no state and
 * report no errors: unusable addresses are skipped, and a profile that can't be identified matches
 * nothing, not even itself. SessionDnsState builds on two of them, using the network comparison to
 * guard its cache and the upstream comparison to see whether a derived list is still in place.
 */
#include "desktop/dns/dns_sources.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "desktop/network/physical/ip_text.h"
#include "internal/netaddr/host_port.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

bool IsAnnouncedUnicast(const IPAddr& ip) {
  if (ip.IsUnspecified() || ip.IsMulticast()) return false;
  const uint8_t* b = ip.bytes.data();
  if (ip.is4 || ip.Is4In6()) {
    // An IPv4-mapped address holds its four IPv4 octets in the last 4 of 16 bytes, so skipping 12
    // lets the same octet tests serve both forms.
    if (!ip.is4) b += 12;
    if (b[0] == 127) return false;                                               // loopback
    if (b[0] == 169 && b[1] == 254) return false;                                // link-local
    return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);          // broadcast
  }
  const bool loopback = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // The mask keeps the top two bits of the second byte, which covers fe80::/10: fe80 to febf
  // match, fec0 does not.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !loopback && !link_local;
}

void AppendUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool Identifiable(const PhysicalNetworkProfile& p) {
  if (p.ServiceName.empty() || p.InterfaceName.empty()) return false;
  if (!p.Router.empty()) {
    auto r = ParseIP(p.Router);
    return r && r->is4 && !r->IsUnspecified();
  }
  auto a = ParseIP(p.IPv6Address);
  auto r = ParseIP(p.IPv6Router);
  // The host needs a global address, but its router may be link-local, as IPv6 routers commonly
  // are.
  return a && !a->is4 && !a->Is4In6() && IsGlobalUnicast(*a) && r && !r->is4 && !r->Is4In6() &&
         (IsGlobalUnicast(*r) || IsLinkLocalUnicast(*r));
}

}  // namespace

std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

VpnDnsChoice selectVPNDNSServers(const std::vector<std::string>& configured, bool override_server_dns,
                                 const std::vector<std::string>& ppp_dns) {
  // An override with an empty list falls through to the PPP servers instead of leaving the tunnel
  // without any.
  if (override_server_dns && !configured.empty()) return {configured, "configured override"};
  VpnDnsChoice choice{{}, "server PPP"};
  for (const std::string& server : ppp_dns) {
    std::optional<IPAddr> ip = netaddr::ParseIPAddr(server);
    // Duplicates are found by exact text, so two spellings of one IPv6 address would both stay.
    if (ip && ip->zone.empty() && IsAnnouncedUnicast(*ip)) AppendUnique(choice.servers, server);
  }
  if (!choice.servers.empty()) return choice;
  if (!configured.empty()) return {configured, "configured fallback"};
  return {DefaultConfig().DNS, "default fallback"};
}

bool sameDNSCacheNetwork(const PhysicalNetworkProfile& a, const PhysicalNetworkProfile& b) {
  // Checking only `a` is enough: the equalities cover every field Identifiable reads, so a
  // matching `b` is identifiable too.
  return Identifiable(a) && a.ServiceName == b.ServiceName && a.InterfaceName == b.InterfaceName &&
         a.InterfaceIndex == b.InterfaceIndex && a.InterfaceGUID == b.InterfaceGUID && a.Router == b.Router &&
         a.SSID == b.SSID && a.IPAddress == b.IPAddress && a.SubnetMask == b.SubnetMask &&
         a.IPv6Router == b.IPv6Router && a.IPv6Address == b.IPv6Address;
}

bool SameUpstreams(const std::vector<UpstreamConfig>& a, const std::vector<UpstreamConfig>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.ServerName == y.ServerName && x.BootstrapAddress == y.BootstrapAddress && x.Addr == y.Addr &&
                  x.Proto == y.Proto && x.Weight == y.Weight && x.BindAddr == y.BindAddr;
         });
}

std::vector<UpstreamConfig> derivedDNSUpstreamsFrom(const std::vector<std::string>& resolvers) {
  std::vector<UpstreamConfig> out;
  for (size_t i = 0; i < resolvers.size(); ++i) {
    auto ip = ParseIP(TrimSpace(resolvers[i]));
    if (!ip || IsLoopback(*ip)) continue;
    // Formatting the parsed address gives one spelling per address, so the duplicate check below
    // can compare text.
    const std::string addr = netaddr::JoinHostPort(FormatIP(*ip), "53");
    if (std::any_of(out.begin(), out.end(), [&](const UpstreamConfig& u) { return u.Addr == addr; })) continue;
    UpstreamConfig u;
    u.Addr = addr;
    u.Proto = "udp";
    // The weight follows the position in the input, skipped entries included: index 3 gives 17,
    // and from index 19 on it stays 1. The signed cast keeps the subtraction from wrapping past
    // index 20.
    u.Weight = std::max<int64_t>(1, 20 - static_cast<int64_t>(i));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velora
