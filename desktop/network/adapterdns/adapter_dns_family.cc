/*
 * Parses, checks, splits and compares DNS server lists by address family. The configured list is
 * rebuilt in canonical text, while lists read back are only checked or filtered and keep their
 * spelling. The comparison builds on the split: it takes the IPv4 and the other entries apart and
 * lets the placeholder addresses stand for an empty IPv6 side.
 */
#include "desktop/network/adapterdns/adapter_dns_family.h"

#include <algorithm>
#include <optional>

#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using netaddr::IPAddr;

bool IsIPv4Family(const IPAddr& ip) { return ip.is4 || ip.Is4In6(); }

bool IsIPv4Entry(const std::string& text) {
  std::optional<IPAddr> ip = netaddr::ParseIPAddr(text);
  return ip && IsIPv4Family(*ip);
}

}  // namespace

Result<ConfiguredDNS> windowsConfiguredDNS(const std::vector<std::string>& servers) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const std::string& entry : servers) {
    std::optional<IPAddr> ip = netaddr::ParseIPAddr(dnspolicy::TrimSpace(entry));
    if (!ip || ip->IsUnspecified() || ip->IsMulticast()) return Errorf("invalid Windows DNS server %q", entry);
    std::vector<std::string>& family = ip->is4 ? v4 : v6;
    std::string text = netaddr::FormatIPAddr(*ip);
    // Duplicates are found by canonical text, so 2001:DB8:0:0::1 and 2001:db8::1 are one server;
    // the first occurrence fixes its place.
    if (std::find(family.begin(), family.end(), text) == family.end()) family.push_back(std::move(text));
  }
  ConfiguredDNS out;
  out.includes_ipv6 = !v6.empty();
  out.servers = std::move(v4);
  out.servers.insert(out.servers.end(), v6.begin(), v6.end());
  return out;
}

Error validateWindowsDNSFamily(const std::vector<std::string>& servers, bool both_families) {
  for (const std::string& entry : servers) {
    std::optional<IPAddr> ip = netaddr::ParseIPAddr(entry);
    const bool ok = ip && (both_families ? !ip->IsUnspecified() : IsIPv4Family(*ip) && !ip->IsUnspecified());
    if (!ok) return Errorf("invalid Windows IPv4 DNS server %q", entry);
  }
  return {};
}

std::vector<std::string> windowsFamilyServers(const std::vector<std::string>& servers, bool ipv6_side) {
  std::vector<std::string> out;
  for (const std::string& entry : servers) {
    // Text that does not parse is not IPv4 and lands on the IPv6 side, so the two halves together
    // hold the whole list.
    if (IsIPv4Entry(entry) != ipv6_side) out.push_back(entry);
  }
  return out;
}

bool windowsNoIPv6Servers(const std::vector<std::string>& non_ipv4) {
  static const std::vector<std::string> kPlaceholders = {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2",
                                                         "fec0:0:0:ffff::3"};
  // Compared as text and in order: one placeholder alone, or another spelling, counts as a real
  // server.
  return non_ipv4.empty() || non_ipv4 == kPlaceholders;
}

bool windowsRestoredDNSMatches(const std::vector<std::string>& a, const std::vector<std::string>& b,
                               bool both_families) {
  if (a == b) return true;
  if (!both_families) return false;
  // Past this point both IPv6 sides must be without servers, so lists with real IPv6 servers match
  // only when equal entry by entry.
  return windowsFamilyServers(a, false) == windowsFamilyServers(b, false) &&
         windowsNoIPv6Servers(windowsFamilyServers(a, true)) && windowsNoIPv6Servers(windowsFamilyServers(b, true));
}

}  // namespace velora
