// The exit as IPv6 router of the point-to-point link: the fixed addresses and interface
// identifiers of a session, the router advertisement it sends (prefix for stateless
// configuration, optional recursive DNS servers) and the check of a client's router
// solicitation.
//
//   exit address      fdab:739c:8061::1          prefix  fdab:739c:8061::/64
//   client address    prefix : 0000:0001 : <client IPv4 address>
//   advertisements    from fe80::1 to ff02::1
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ternwick/internal/ppp/ip_address.h"

namespace velora::ternwick::ppp {

using IPv6Bytes = std::array<uint8_t, 16>;
using InterfaceID = std::array<uint8_t, 8>;

// The client's IPv6 address first, the exit's second.
std::pair<IPv6Bytes, IPv6Bytes> ExitIPv6Addresses(const std::array<uint8_t, 4>& client_ipv4);
// The low 64 bits of the client's and of the exit's address.
InterfaceID ClientInterfaceID(const std::array<uint8_t, 4>& client_ipv4);
InterfaceID ExitInterfaceID();

// The advertisement packet (IPv6 header and ICMPv6 message): 88 bytes, or 96 + 16·n with
// the IPv6 entries of `dns` as recursive DNS servers.
std::vector<uint8_t> BuildRouterAdvertisement(const std::vector<IPAddress>& dns);

// A router solicitation the exit answers: exactly 48 bytes, hop limit 255, from the
// unspecified or a link-local address to ff02::2, type 133 code 0, correct checksum.
bool IsValidRouterSolicitation(std::span<const uint8_t> packet);

// The ICMPv6 checksum over the pseudo-header and `message` (whose checksum field must be
// zero for computing, or as received for checking: a correct one then sums to zero).
uint16_t ICMPv6Checksum(std::span<const uint8_t, 16> source, std::span<const uint8_t, 16> destination,
                        std::span<const uint8_t> message);

}  // namespace velora::ternwick::ppp
