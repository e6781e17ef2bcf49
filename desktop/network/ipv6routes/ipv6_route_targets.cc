/*
 * Sorts route targets by address family and works out which IPv6 prefixes the tunnel should carry.
 * ipv6RoutePrefix is the shared classifier: physicalIPv4Targets keeps what it does not call IPv6,
 * and tunnelIPv6Prefixes subtracts what it does, so a target lands on exactly one side.
 * Separately, tunnelOuterIPv6 reads a connection's two endpoints and reports them when the server
 * is reached over IPv6.
 */
#include "desktop/network/ipv6routes/ipv6_route_targets.h"

#include "internal/mobilepolicy/prefix_subtract.h"
#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"

namespace velora {
namespace {

// Carrying is4 over keeps the output in the right family. Masking turns 2001:db8::5 with 32 bits
// into 2001:db8::/32.
std::string PrefixText(const netaddr::IPAddr& addr, int bits) {
  netaddr::IPAddr masked;
  masked.is4 = addr.is4;
  masked.bytes = netaddr::MaskBytes(addr.bytes, bits);
  return netaddr::FormatIPAddr(masked) + "/" + std::to_string(bits);
}

// "[addr%zone]:port" or "addr:port".
std::optional<IPv6Endpoint> SplitEndpoint(const std::string& text, std::optional<netaddr::IPAddr>* parsed) {
  // The parsed address is stored just after both the split and the port succeed; before that the
  // caller's value is left alone.
  auto split = netaddr::SplitHostPort(text);
  if (!split) return std::nullopt;
  auto port = netaddr::ParsePort(split->port);
  if (!port) return std::nullopt;
  *parsed = netaddr::ParseIPAddr(split->host);
  return IPv6Endpoint{std::move(split->host), *port};
}

}  // namespace

std::pair<std::string, bool> ipv6RoutePrefix(const std::string& target) {
  if (auto prefix = netaddr::ParseIPPrefix(target)) {
    return {PrefixText(prefix->addr, prefix->bits), !prefix->addr.is4 && !prefix->addr.Is4In6()};
  }
  if (auto addr = netaddr::ParseIPAddr(target)) {
    addr->zone.clear();
    return {PrefixText(*addr, addr->is4 ? 32 : 128), !addr->is4 && !addr->Is4In6()};
  }
  return {"", false};
}

std::vector<std::string> physicalIPv4Targets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const std::string& target : targets) {
    // Text that does not parse has a false flag too, so it stays in the list along with IPv4 and
    // IPv4-mapped targets.
    if (!ipv6RoutePrefix(target).second) out.push_back(target);
  }
  return out;
}

Result<std::vector<std::string>> tunnelIPv6Prefixes(const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& addresses) {
  std::vector<std::string> removed;
  for (const std::string& target : targets) {
    auto [prefix, v6] = ipv6RoutePrefix(target);
    if (v6) removed.push_back(prefix);
  }
  for (const std::string& text : addresses) {
    auto addr = netaddr::ParseIPAddr(text);
    if (!addr || addr->is4 || addr->Is4In6()) continue;
    addr->zone.clear();
    removed.push_back(PrefixText(*addr, 128));
  }
  // Two halves cover the same space as ::/0 but are more specific, so they win over an existing
  // default route without replacing it. A target of 8000::/1 removes the second half and leaves
  // ::/1.
  return mobilepolicy::Subtract({"::/1", "8000::/1"}, removed);
}

Result<std::optional<legacyIPv6Transport>> tunnelOuterIPv6(const std::optional<TransportEndpoints>& connection) {
  if (!connection) return Error::New("SSTP transport is unavailable");
  if (!connection->tcp) return Error::New("SSTP transport is not a TCP socket");
  std::optional<netaddr::IPAddr> local_ip, remote_ip;
  auto remote = SplitEndpoint(connection->remote, &remote_ip);
  auto local = SplitEndpoint(connection->local, &local_ip);
  // The remote end decides the family before the local end is checked, so an IPv4 connection never
  // fails for an incomplete local address.
  if (!remote_ip || remote_ip->is4 || remote_ip->Is4In6()) return std::optional<legacyIPv6Transport>();
  if (!local || !remote || !local_ip || local_ip->is4 || local_ip->Is4In6() || local_ip->IsUnspecified() ||
      remote_ip->IsUnspecified() || local->Port == 0 || remote->Port == 0) {
    return Error::New("incomplete IPv6 SSTP socket identity");
  }
  return std::optional<legacyIPv6Transport>(legacyIPv6Transport{*local, *remote});
}

}  // namespace velora
