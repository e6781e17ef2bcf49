// The header checks of the gateway's packet filter: the service-packet parser of the
// service modes, the IPv6 extension-header policy and the mode-aware address check of
// every inbound tunnel packet.
//
// Pure functions over raw IPv4/IPv6 packets (no PPP or SSTP framing). They never
// allocate; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop/foundation/gateway_rules.h"
#include "internal/netaddr/ip_address.h"

namespace velora {

// TCP flag bits.
inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// One TCP or UDP packet of a service flow.
struct gatewayServicePacket {
  netaddr::IPAddr source;
  netaddr::IPAddr destination;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint8_t protocol = 0;   // 6 or 17
  uint8_t tcp_flags = 0;  // TCP only
  uint32_t tcp_sequence = 0;
  size_t tcp_payload = 0;  // bytes behind the TCP header
};

// IPv4 without options or fragmentation, or IPv6 without extension headers; exact
// lengths; unicast endpoints with non-zero ports; TCP never SYN with FIN or RST.
std::optional<gatewayServicePacket> parseGatewayServicePacket(std::span<const uint8_t> packet);

// The upper layer behind the IPv6 header (packet of at least 40 bytes). Only routed
// gateways look into extension headers (Hop-by-Hop first with Router Alert and
// padding only, Destination Options with padding only and never twice in a row,
// fragments with their upper-layer header); other modes take TCP, UDP and ICMPv6
// other than router and neighbour discovery and redirects.
bool gatewayIPv6TransportAllowed(std::span<const uint8_t> packet, bool routed);

enum class gatewayMode { kNat, kRouted, kNatServices, kPairedServices, kUnknown };
gatewayMode gatewayModeFrom(const std::string& mode);

// What the inbound check needs of a start request, parsed once at start so the
// per-packet check compares bytes only.
struct gatewayPacketScope {
  gatewayMode mode = gatewayMode::kUnknown;
  std::optional<netaddr::IPAddr> vpn_ip;
  std::optional<netaddr::IPAddr> vpn_ipv6;
  std::vector<netaddr::IPPrefix> allowed_sources;
  std::vector<netaddr::IPPrefix> published;
};
// Unparsable texts leave their part empty (and so admit nothing through it).
gatewayPacketScope compileGatewayPacketScope(const gatewaySpec& spec);

// Header sanity for the mode, then: traffic for the tunnel address itself passes (not
// in nat_services); otherwise, once ready, an allowed source to a published LAN.
bool gatewayPacketAllowed(bool ready, std::span<const uint8_t> packet, const gatewayPacketScope& scope);

// The destination of a packet that gatewayPacketAllowed has accepted.
netaddr::IPAddr gatewayPacketDestination(std::span<const uint8_t> packet);

}  // namespace velora
