/*
 * Decides whether the machine's interfaces fit a gateway start request. inspectGatewayInterfaces
 * checks the privilege, takes one listing and passes it to validateGatewayInterfaces. That walks
 * the addresses once, collecting the machine's own addresses and the LAN prefixes, then tests
 * published prefixes and service targets against them. The first failed test ends the check with
 * its error.
 */
#include "desktop/network/gateway/gateway_interfaces.h"

#include <algorithm>

#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using netaddr::IPAddr;
using netaddr::IPPrefix;

bool Same(const IPAddr& a, const IPAddr& b) { return a.is4 == b.is4 && a.bytes == b.bytes; }

IPPrefix MaskedPrefix(const IPPrefix& p) {
  IPPrefix out = p;
  out.addr.bytes = netaddr::MaskBytes(p.addr.bytes, p.bits);
  return out;
}

}  // namespace

bool gatewayServiceIsLANHost(const IPAddr& address, const std::vector<IPPrefix>& lan, const std::vector<IPAddr>& own) {
  if (std::any_of(own.begin(), own.end(), [&](const IPAddr& a) { return Same(a, address); })) return false;
  auto it = std::find_if(lan.begin(), lan.end(), [&](const IPPrefix& p) { return gatewayPrefixContains(p, address); });
  if (it == lan.end()) return false;
  const IPAddr network = MaskedPrefix(*it).addr;
  if (address.is4) {
    // A /31 or /32 has no separate network or broadcast address to exclude.
    if (it->bits >= 31) return true;
    IPAddr broadcast = network;
    for (int bit = it->bits; bit < 32; ++bit) broadcast.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return !Same(address, network) && !Same(address, broadcast);
  }
  return it->bits == 128 || !Same(address, network);
}

Error validateGatewayInterfaces(const std::vector<gatewayInterface>& interfaces, const gatewaySpec& spec) {
  const GatewayConfig& c = spec.config;
  auto sources = gatewayPrefixes(c.AllowedSources);
  if (!sources.ok()) return sources.error();
  auto vpn = netaddr::ParseIPAddr(spec.vpn_ip);
  auto vpn6 = netaddr::ParseIPAddr(spec.vpn_ipv6);
  bool vpn_present = false;
  // Without a negotiated IPv6 address there is none to look for.
  bool vpn6_present = spec.vpn_ipv6.empty();
  std::vector<IPPrefix> lan;
  std::vector<IPAddr> own;
  for (const gatewayInterface& itf : interfaces) {
    for (const std::string& text : itf.addresses) {
      auto prefix = netaddr::ParseIPPrefix(text);
      // Addresses that do not parse or are not accepted as unicast are skipped, not treated as
      // errors.
      if (!prefix || !gatewayServiceUnicast(prefix->addr)) continue;
      // Collected from every interface, even one that is down or a loopback, so a service target
      // cannot be the machine itself.
      own.push_back(prefix->addr);
      if (itf.name == spec.tun && itf.up) {
        if (vpn && Same(*vpn, prefix->addr)) vpn_present = true;
        if (vpn6 && Same(*vpn6, prefix->addr)) vpn6_present = true;
      }
      if (itf.name == c.LANInterface && itf.up && !itf.loopback) lan.push_back(MaskedPrefix(*prefix));
      // Interfaces that are down count here too. The tunnel is exempt because its own address may
      // lie within an allowed source.
      if (itf.name != spec.tun && !itf.loopback) {
        for (const IPPrefix& source : *sources) {
          if (gatewayPrefixesOverlap(source, MaskedPrefix(*prefix))) {
            return Errorf("VPN source %s conflicts with local interface %s (%s)", gatewayPrefixText(source), itf.name,
                          text);
          }
        }
      }
    }
  }
  if (lan.empty() || !vpn_present || !vpn6_present) {
    return Errorf("gateway requires an active LAN interface and VPN interface with negotiated IP %s", spec.vpn_ip);
  }
  auto published = gatewayPrefixes(c.PublishedCIDRs);
  if (!published.ok()) return published.error();
  for (const IPPrefix& p : *published) {
    const bool attached = std::any_of(lan.begin(), lan.end(), [&](const IPPrefix& l) {
      return l.bits <= p.bits && gatewayPrefixContains(l, p.addr);
    });
    if (!attached) return Errorf("published LAN %s is not directly attached to %s", gatewayPrefixText(p), c.LANInterface);
  }
  if (c.Mode == "nat_services" || c.Mode == "paired_services") {
    for (const GatewayServiceGrant& g : c.ServiceGrants) {
      auto address = netaddr::ParseIPAddr(g.Address);
      if (!address || !gatewayServiceIsLANHost(*address, lan, own)) {
        return Errorf("gateway service target %s must be a remote unicast host on %s", g.Address, c.LANInterface);
      }
    }
  }
  return {};
}

uint32_t gatewayInterfaceIndex(const std::string& name) {
  auto interfaces = listGatewayInterfaces();
  // A failed listing gives the same 0 as an unknown name, so callers cannot tell the two apart.
  if (!interfaces.ok()) return 0;
  for (const gatewayInterface& i : *interfaces) {
    if (i.name == name) return i.index;
  }
  return 0;
}

Error inspectGatewayInterfaces(const gatewaySpec& spec) {
  if (!gatewayPlatformPrivileged()) {
    return Error::New("gateway networking requires an elevated administrator or root identity");
  }
  auto interfaces = listGatewayInterfaces();
  if (!interfaces.ok()) return interfaces.error();
  return validateGatewayInterfaces(*interfaces, spec);
}

}  // namespace velora
