/*
 * Decides in Allow, by a series of refusals, whether a target may be reached. The network name and
 * the address family must agree, then the exit machine's own addresses and networks are ruled out,
 * and only then can the DNS exception accept. What is left must lie outside the blocked ranges.
 */
#include "ternwick/packetgateway/policy.h"

#include <algorithm>

namespace velora::packetgateway {
namespace {

const std::vector<Prefix>& blocked() {
  static const std::vector<Prefix> kBlocked = [] {
    std::vector<Prefix> out;
    for (const char* text :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
          "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "2001::/23", "2001:db8::/32",
          "2002::/16", "3fff::/20"}) {
      out.push_back(Prefix::Parse(text));
    }
    return out;
  }();
  return kBlocked;
}

bool networkFits(const std::string& network, const Address& a) {
  if (a.is_v4()) return network == "tcp4" || network == "udp4";
  if (a.is_v6()) return network == "tcp6" || network == "udp6";
  return false;
}

// The network or broadcast address of a local IPv4 prefix of length 0 to 30.
bool edgeOfLocalPrefix(const Prefix& p, const Address& a) {
  if (!a.is_v4() || !p.addr.is_v4() || p.bits > 30 || !p.Contains(a)) return false;
  uint32_t host = p.bits == 0 ? 0xFFFFFFFFu : (uint32_t{1} << (32 - p.bits)) - 1;
  uint32_t bits = v4Number(a) & host;
  return bits == 0 || bits == host;
}

}  // namespace

bool PublicPolicy::Allow(const std::string& network, const Target& target) const {
  const Address& a = target.addr;
  if (!networkFits(network, a)) return false;
  if (v4Mapped(a) || !globalUnicast(a)) return false;
  if (target.port == 0) return false;
  for (const Prefix& p : LocalPrefixes) {
    if (edgeOfLocalPrefix(p, a)) return false;
  }
  if (std::find(LocalAddresses.begin(), LocalAddresses.end(), a) != LocalAddresses.end()) return false;
  auto inside = [&a](const std::vector<Prefix>& list) {
    return std::any_of(list.begin(), list.end(), [&a](const Prefix& p) { return p.Contains(a); });
  };
  // The DNS exception never opens the exit machine's own networks.
  if (inside(LocalPrefixes)) return false;
  if (target.port == 53 && std::find(DNS.begin(), DNS.end(), a) != DNS.end()) return true;
  // The top three bits must be 001, so 0x2a passes and 0xfd, whose top bits are 111, does not.
  if (a.is_v6() && !(a.bytes[0] >> 5 == 1)) return false;  // outside 2000::/3
  return !inside(blocked());
}

}  // namespace velora::packetgateway
