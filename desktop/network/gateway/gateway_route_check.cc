/*
 * Decides whether a set of remote target prefixes can be routed into a VPN interface, given a
 * snapshot of the local interfaces and the VPN server's addresses. The checks run in a fixed order
 * and the first failure is returned: interface name, target syntax, overlap with local networks,
 * interface state, then server addresses. Nothing is changed or cached.
 */
#include "desktop/network/gateway/gateway_route_check.h"

#include <cctype>

#include "internal/runtime/format.h"

namespace velora {
namespace {

bool ShortInterfaceName(const std::string& name) {
  // The first character must be a letter or digit, so "-x" is refused while "ppp-x" passes. The
  // cast matters because isalnum is undefined for negative char values.
  if (name.empty() || name.size() > 15 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

Error validateRemoteGatewayRoutes(const std::vector<std::string>& targets, const std::string& tun,
                                  const std::vector<gatewayInterface>& interfaces,
                                  const std::vector<netaddr::IPAddr>& servers) {
  if (!ShortInterfaceName(tun)) return Error::New("an actual VPN interface name is required");
  auto prefixes = gatewayPrefixes(targets);
  if (!prefixes.ok()) return prefixes.error();
  if (prefixes->empty()) return Error::New("at least one target CIDR is required");
  bool seen = false, up = false;
  for (const gatewayInterface& itf : interfaces) {
    if (itf.name == tun) {
      seen = true;
      up = itf.up;
      // The VPN interface's own addresses are not compared, so a target may cover them.
      continue;
    }
    for (const std::string& text : itf.addresses) {
      auto network = netaddr::ParseIPPrefix(text);
      if (!network) continue;
      network->addr.bytes = netaddr::MaskBytes(network->addr.bytes, network->bits);
      for (const netaddr::IPPrefix& target : *prefixes) {
        if (gatewayPrefixesOverlap(target, *network)) {
          return Errorf("target %s overlaps local network %s on %s", gatewayPrefixText(target),
                        gatewayPrefixText(*network), itf.name);
        }
      }
    }
  }
  // Tested after the loop, so an overlap is reported ahead of a missing or down interface.
  if (!seen || !up) return Errorf("VPN interface %s is not active", tun);
  for (netaddr::IPAddr server : servers) {
    if (server.Is4In6()) {
      server.is4 = true;
      std::copy(server.bytes.begin() + 12, server.bytes.end(), server.bytes.begin());
      std::fill(server.bytes.begin() + 4, server.bytes.end(), 0);
    }
    for (const netaddr::IPPrefix& target : *prefixes) {
      if (gatewayPrefixContains(target, server)) {
        return Errorf("target %s would route the VPN server %s back into the tunnel", gatewayPrefixText(target),
                      netaddr::FormatIPAddr(server));
      }
    }
  }
  return {};
}

}  // namespace velora
