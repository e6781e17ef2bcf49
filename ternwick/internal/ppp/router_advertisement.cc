/*
 * Builds the exit's router advertisement byte by byte and checks the router solicitations that ask
 * for one. Both directions rest on ICMPv6Checksum, which yields the field value when building and
 * zero when a received message is intact. The session addresses come from one fixed exit address,
 * whose upper half is also the advertised prefix, so the two must stay in step.
 */
#include "ternwick/internal/ppp/router_advertisement.h"

#include <algorithm>

namespace velora::ternwick::ppp {
namespace {

constexpr IPv6Bytes kExitAddress = {0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IPv6Bytes kLinkLocalSource = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IPv6Bytes kAllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IPv6Bytes kAllRouters = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint8_t kICMPv6 = 58;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

}  // namespace

InterfaceID ClientInterfaceID(const std::array<uint8_t, 4>& v4) { return {0, 0, 0, 1, v4[0], v4[1], v4[2], v4[3]}; }

InterfaceID ExitInterfaceID() {
  InterfaceID id{};
  std::copy(kExitAddress.begin() + 8, kExitAddress.end(), id.begin());
  return id;
}

std::pair<IPv6Bytes, IPv6Bytes> ExitIPv6Addresses(const std::array<uint8_t, 4>& client_ipv4) {
  // Starting from the exit's address gives the client the same /64 prefix; only the lower 8 bytes
  // are replaced.
  IPv6Bytes client = kExitAddress;
  InterfaceID id = ClientInterfaceID(client_ipv4);
  std::copy(id.begin(), id.end(), client.begin() + 8);
  return {client, kExitAddress};
}

uint16_t ICMPv6Checksum(std::span<const uint8_t, 16> source, std::span<const uint8_t, 16> destination,
                        std::span<const uint8_t> message) {
  uint32_t sum = 0;
  auto add = [&sum](std::span<const uint8_t> bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (bytes.size() % 2) sum += static_cast<uint32_t>(bytes.back() << 8);
  };
  add(source);
  add(destination);
  // The pseudo-header holds the length as 32 bits, added here as two 16-bit words.
  sum += static_cast<uint32_t>(message.size() >> 16) + static_cast<uint32_t>(message.size() & 0xFFFF);
  sum += kICMPv6;
  add(message);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding can itself carry, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the result is
  // 0xFFFE.
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildRouterAdvertisement(const std::vector<IPAddress>& dns) {
  std::vector<const IPAddress*> v6_dns;
  for (const IPAddress& a : dns) {
    if (a.v6) v6_dns.push_back(&a);
  }
  std::vector<uint8_t> icmp;
  icmp.push_back(134);  // router advertisement
  icmp.push_back(0);
  Put16(icmp, 0);       // checksum, filled in last
  icmp.push_back(64);   // current hop limit
  icmp.push_back(0);    // no managed, no other configuration
  Put16(icmp, 1800);    // router lifetime
  Put32(icmp, 0);       // reachable time
  Put32(icmp, 0);       // retransmission timer
  icmp.push_back(3);    // prefix information
  // Option lengths count units of 8 bytes, so 4 means 32 bytes.
  icmp.push_back(4);
  icmp.push_back(64);
  icmp.push_back(0x40);  // autonomous, not on-link
  // The valid lifetime comes first, then the preferred one, which must not be longer.
  Put32(icmp, 86400);
  Put32(icmp, 14400);
  Put32(icmp, 0);
  icmp.insert(icmp.end(), kExitAddress.begin(), kExitAddress.begin() + 8);
  icmp.insert(icmp.end(), 8, 0);
  if (!v6_dns.empty()) {
    icmp.push_back(25);  // recursive DNS server
    // One unit for the option's head and two for each address: two servers give 5, or 40 bytes.
    // The byte holds the length for up to 127 servers.
    icmp.push_back(static_cast<uint8_t>(1 + 2 * v6_dns.size()));
    Put16(icmp, 0);
    Put32(icmp, 1800);
    for (const IPAddress* a : v6_dns) icmp.insert(icmp.end(), a->bytes.begin(), a->bytes.end());
  }
  // This has to follow the last option, while the checksum field is still zero.
  uint16_t checksum = ICMPv6Checksum(kLinkLocalSource, kAllNodes, icmp);
  icmp[2] = static_cast<uint8_t>(checksum >> 8);
  icmp[3] = static_cast<uint8_t>(checksum);

  std::vector<uint8_t> packet = {0x60, 0, 0, 0};
  // The IPv6 header itself is not counted: 48 without servers, 72 with one.
  Put16(packet, static_cast<uint16_t>(icmp.size()));
  packet.push_back(kICMPv6);
  // Neighbor discovery receivers drop packets with any other hop limit, since a router on the way
  // would have lowered it.
  packet.push_back(255);
  packet.insert(packet.end(), kLinkLocalSource.begin(), kLinkLocalSource.end());
  packet.insert(packet.end(), kAllNodes.begin(), kAllNodes.end());
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

bool IsValidRouterSolicitation(std::span<const uint8_t> p) {
  // A 40-byte header and a bare 8-byte solicitation. This also keeps the fixed offsets below in
  // range, and it refuses solicitations that carry options.
  if (p.size() != 48) return false;
  if ((p[0] >> 4) != 6 || p[4] != 0 || p[5] != 8 || p[6] != kICMPv6 || p[7] != 255) return false;
  std::span<const uint8_t, 16> source = p.subspan<8, 16>();
  std::span<const uint8_t, 16> destination = p.subspan<24, 16>();
  bool unspecified = std::all_of(source.begin(), source.end(), [](uint8_t b) { return b == 0; });
  // The mask keeps the two top bits of the second byte, so fe80 to febf pass, the whole /10.
  bool link_local = source[0] == 0xFE && (source[1] & 0xC0) == 0x80;
  if (!unspecified && !link_local) return false;
  if (!std::equal(destination.begin(), destination.end(), kAllRouters.begin())) return false;
  std::span<const uint8_t> icmp = p.subspan(40);
  if (icmp[0] != 133 || icmp[1] != 0) return false;
  // The received checksum is part of the sum, so an intact message adds up to 0xFFFF and its
  // complement is 0.
  return ICMPv6Checksum(source, destination, icmp) == 0;
}

}  // namespace velora::ternwick::ppp
