#include "desktop/network/ipv6routes/ipv6_route_targets.h"

#include <charconv>

#include "internal/netaddr/ip_address.h"
#include "internal/mobilepolicy/prefix_subtract.h"

namespace velora {
namespace {

std::string PrefixText(const netaddr::IPAddr& addr, int bits) {
  netaddr::IPAddr masked;
  masked.is4 = addr.is4;
  masked.bytes = netaddr::MaskBytes(addr.bytes, bits);
  return netaddr::FormatIPAddr(masked) + "/" + std::to_string(bits);
}

// "[addr%zone]:port" or "addr:port".
std::optional<IPv6Endpoint> SplitHostPort(const std::string& text, std::optional<netaddr::IPAddr>* parsed) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  *parsed = netaddr::ParseIPAddr(host);
  return IPv6Endpoint{host, static_cast<uint16_t>(port)};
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
  return mobilepolicy::Subtract({"::/1", "8000::/1"}, removed);
}

Result<std::optional<legacyIPv6Transport>> tunnelOuterIPv6(const std::optional<TransportEndpoints>& connection) {
  if (!connection) return Error::New("SSTP transport is unavailable");
  if (!connection->tcp) return Error::New("SSTP transport is not a TCP socket");
  std::optional<netaddr::IPAddr> local_ip, remote_ip;
  auto remote = SplitHostPort(connection->remote, &remote_ip);
  auto local = SplitHostPort(connection->local, &local_ip);
  if (!remote_ip || remote_ip->is4 || remote_ip->Is4In6()) return std::optional<legacyIPv6Transport>();
  if (!local || !remote || !local_ip || local_ip->is4 || local_ip->Is4In6() || local_ip->IsUnspecified() ||
      remote_ip->IsUnspecified() || local->Port == 0 || remote->Port == 0) {
    return Error::New("incomplete IPv6 SSTP socket identity");
  }
  return std::optional<legacyIPv6Transport>(legacyIPv6Transport{*local, *remote});
}

}  // namespace velora
