/*
 * Picks the DNS servers a connection uses and keeps the session's edits to the shared
 * configuration reversible. Server selection is a pure function that tries its sources in a fixed
 * order and reports which one won. The state object records each route exclusion it adds, so the
 * later clearing can tell its own entries from those that were there before, then empties the
 * session-only DNS proxy values.
 */
#include "desktop/tunnel/session/session_dns.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/dnspolicy/ip_address.h"

namespace velora {
namespace {

using dnspolicy::IPAddr;

bool IsGlobalUnicast(const IPAddr& ip) {
  if (ip.IsUnspecified() || ip.IsMulticast()) return false;
  const uint8_t* b = ip.bytes.data();
  if (ip.is4 || ip.Is4In6()) {
    // An IPv4 address mapped into IPv6 sits in the last four of the sixteen bytes.
    if (!ip.is4) b += 12;
    if (b[0] == 127) return false;                                               // loopback
    if (b[0] == 169 && b[1] == 254) return false;                                // link-local
    return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);          // broadcast
  }
  const bool loopback = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // The mask keeps the top two bits of the second byte, so fe80 through febf all count as
  // link-local.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !loopback && !link_local;
}

void AppendUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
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
  // without DNS.
  if (override_server_dns && !configured.empty()) return {configured, "configured override"};
  VpnDnsChoice choice{{}, "server PPP"};
  for (const std::string& server : ppp_dns) {
    std::optional<IPAddr> ip = dnspolicy::ParseIPAddr(server);
    if (ip && ip->zone.empty() && IsGlobalUnicast(*ip)) AppendUnique(choice.servers, server);
  }
  if (!choice.servers.empty()) return choice;
  if (!configured.empty()) return {configured, "configured fallback"};
  return {DefaultConfig().DNS, "default fallback"};
}

void SessionDnsState::AddResolverExclusions(Config& config) {
  for (const std::string& ip : getCnUpstreamIPsFromConfig(config.DnsProxyConfig)) {
    // An entry that was already present is not recorded, so the teardown leaves it in place.
    if (std::find(config.ExcludeRoutes.begin(), config.ExcludeRoutes.end(), ip) != config.ExcludeRoutes.end()) continue;
    config.ExcludeRoutes.push_back(ip);
    exclusions_.push_back(ip);
  }
}

void SessionDnsState::clearSessionDNSSettings(Config& config) {
  for (const std::string& entry : exclusions_) {
    if (entry.empty()) continue;
    auto it = std::find(config.ExcludeRoutes.begin(), config.ExcludeRoutes.end(), entry);
    if (it != config.ExcludeRoutes.end()) config.ExcludeRoutes.erase(it);
  }
  exclusions_.clear();
  DnsProxyConfig& section = config.DnsProxyConfig;
  clearDerivedDNSUpstreams(section);
  section.physicalBindAddr.clear();
  section.physicalBindIPv6.clear();
  section.physicalDialControl = {};
  section.strictFullTunnel = false;
  section.policyFetchBindAddr.clear();
  section.policyFetchHost.clear();
  section.policyFetchIPs.clear();
}

}  // namespace velora
