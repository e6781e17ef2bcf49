/*
 * Decides from the raw bytes of an IP packet whether it may pass the gateway. One path parses a
 * packet for a granted service into addresses, ports and TCP fields, and yields nothing unless the
 * whole packet is consistent. The other weighs a packet against a scope compiled from the
 * gateway's spec: its mode, own addresses, allowed sources and published ranges. Nothing is kept
 * between packets, and lengths are checked before the fields behind them are read, an order that
 * edits must keep.
 */
#include "desktop/network/gateway/gateway_packet_checks.h"

#include <algorithm>
#include <cstring>

namespace velora {
namespace {

using netaddr::IPAddr;
using netaddr::IPPrefix;

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kICMPv6 = 58;
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kDestinationOptions = 60;
constexpr uint8_t kFragment = 44;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Copies 4 or 16 bytes without a length check, so callers first make sure the header is there.
// SameAddress compares the whole array, so the tail behind an IPv4 address must hold the same
// filler on both sides.
IPAddr AddressAt(const uint8_t* p, bool is4) {
  IPAddr out;
  out.is4 = is4;
  std::memcpy(out.bytes.data(), p, is4 ? 4 : 16);
  return out;
}

bool SameAddress(const std::optional<IPAddr>& want, const IPAddr& got) {
  // An absent address matches nothing, so an unset tunnel address never lets a packet in.
  return want && want->is4 == got.is4 && want->bytes == got.bytes;
}

bool InAny(const std::vector<IPPrefix>& prefixes, const IPAddr& address) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const IPPrefix& p) { return gatewayPrefixContains(p, address); });
}

// The options of one Hop-by-Hop or Destination Options header: padding anywhere,
// Router Alert only in Hop-by-Hop.
bool OptionsAllowed(std::span<const uint8_t> options, bool hop_by_hop) {
  // For example, the six bytes 5 2 0 0 1 0 in Hop-by-Hop are a Router Alert of 2 + 2 bytes, moving
  // `i` to 4, then a PadN of length 0, moving it to 6, the end.
  size_t i = 0;
  while (i < options.size()) {
    const uint8_t type = options[i];
    // Pad1 is a lone byte with no length behind it, so it must be handled before the length is
    // read.
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    if (i + 2 > options.size()) return false;
    const size_t length = options[i + 1];
    if (i + 2 + length > options.size()) return false;
    const bool allowed = type == 1 || (type == 5 && length == 2 && hop_by_hop);
    if (!allowed) return false;
    i += 2 + length;
  }
  return true;
}

// Enough of the upper-layer header in a first fragment.
bool FirstFragmentCarriesHeader(std::span<const uint8_t> upper, uint8_t protocol) {
  if (protocol == kTCP) {
    if (upper.size() < 20) return false;
    const size_t offset = upper[12] >> 4;
    return offset >= 5 && offset * 4 <= upper.size();
  }
  if (protocol == kUDP || protocol == kICMPv6) return upper.size() >= 8;
  // Other values pass here because the caller goes on with them as the next header, and its loop
  // or final check judges them.
  return true;
}

}  // namespace

std::optional<gatewayServicePacket> parseGatewayServicePacket(std::span<const uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  gatewayServicePacket out;
  size_t transport = 0;
  // Version 4 with a header of five words, 20 bytes. A header with options starts with 0x46 or
  // more, falls to the other branch and fails its version test.
  if (p[0] == 0x45) {
    // The mask leaves out only the "don't fragment" bit 0x4000, so 0x4000 passes, while 0x2000
    // (more fragments) or any offset is refused: ports are readable only in a whole packet.
    if (Be16(&p[2]) != p.size() || (Be16(&p[6]) & 0xBFFF) != 0) return std::nullopt;
    out.protocol = p[9];
    out.source = AddressAt(&p[12], true);
    out.destination = AddressAt(&p[16], true);
    transport = 20;
  } else {
    if (p.size() < 40 || (p[0] >> 4) != 6 || static_cast<size_t>(Be16(&p[4])) + 40 != p.size()) return std::nullopt;
    // Extension headers are not walked here; a packet with one has a next header that is neither
    // TCP nor UDP and is refused below.
    out.protocol = p[6];
    out.source = AddressAt(&p[8], false);
    out.destination = AddressAt(&p[24], false);
    transport = 40;
  }
  if (!gatewayServiceUnicast(out.source) || !gatewayServiceUnicast(out.destination)) return std::nullopt;
  const std::span<const uint8_t> t = p.subspan(transport);
  if (out.protocol == kTCP) {
    if (t.size() < 20) return std::nullopt;
    const size_t header = static_cast<size_t>(t[12] >> 4) * 4;
    if (header < 20 || header > t.size()) return std::nullopt;
    out.tcp_flags = t[13];
    // SYN opens a connection while FIN and RST end one, so no valid segment combines them.
    if ((out.tcp_flags & kTcpSyn) && (out.tcp_flags & (kTcpFin | kTcpRst))) return std::nullopt;
    out.tcp_sequence = Be32(&t[4]);
    out.tcp_payload = t.size() - header;
  } else if (out.protocol == kUDP) {
    if (t.size() < 8 || Be16(&t[4]) != t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  out.source_port = Be16(&t[0]);
  out.destination_port = Be16(&t[2]);
  if (out.source_port == 0 || out.destination_port == 0) return std::nullopt;
  return out;
}

// Walks the IPv6 extension headers up to the transport. Unless `routed` is set the loop does not
// run, and the transport must follow the fixed header directly.
bool gatewayIPv6TransportAllowed(std::span<const uint8_t> p, bool routed) {
  if (p.size() < 40) return false;
  uint8_t next = p[6];
  size_t offset = 40;
  bool after_destination_options = false;
  while (routed) {
    if (next == kHopByHop || next == kDestinationOptions) {
      // Hop-by-Hop is valid only right behind the fixed header, which is 40 bytes long.
      if (next == kHopByHop && offset != 40) return false;
      if (next == kDestinationOptions && after_destination_options) return false;
      if (offset + 2 > p.size()) return false;
      // The length byte counts units of 8 bytes beyond the first 8: 0 means 8 bytes, 1 means 16.
      const size_t length = (static_cast<size_t>(p[offset + 1]) + 1) * 8;
      if (offset + length > p.size()) return false;
      if (!OptionsAllowed(p.subspan(offset + 2, length - 2), next == kHopByHop)) return false;
      after_destination_options = next == kDestinationOptions;
      next = p[offset];
      offset += length;
      continue;
    }
    if (next != kFragment) break;
    if (offset + 8 > p.size() || p[offset + 1] != 0) return false;
    const uint16_t field = Be16(&p[offset + 2]);
    if (field & 6) return false;
    const size_t behind = p.size() - (offset + 8);
    if (behind == 0) return false;
    // Only the last fragment may have a length that is not a multiple of 8, as offsets count in
    // units of 8.
    if ((field & 1) && behind % 8 != 0) return false;
    // The offset sits in the upper 13 bits in units of 8, so clearing the low three gives bytes:
    // 0x05A9 is offset 1448 with more fragments to come.
    const size_t fragment_offset = field & ~7u;
    // The 48 is the fixed header plus the fragment header, so the sum is the payload length after
    // reassembly. At offset 65528, a 55-byte packet gives 65535 and passes; 56 bytes give 65536
    // and fail.
    if (fragment_offset + p.size() - 48 > 65535) return false;
    const uint8_t carried = p[offset];
    // A later fragment has no transport header to look at, so only the protocol it names can be
    // checked.
    if (fragment_offset != 0) return carried == kTCP || carried == kUDP || carried == kICMPv6;
    if (!FirstFragmentCarriesHeader(p.subspan(offset + 8), carried)) return false;
    next = carried;
    offset += 8;
    // Destination Options may stand once before the fragment header and once behind it, so the
    // flag starts anew.
    after_destination_options = false;
  }
  if (next == kTCP || next == kUDP) return true;
  // Types 133 to 137 are neighbour discovery, which belongs to a single link and must not cross
  // the gateway.
  if (next == kICMPv6) return p.size() - offset >= 4 && (p[offset] < 133 || p[offset] > 137);
  return false;
}

gatewayMode gatewayModeFrom(const std::string& mode) {
  if (mode == "nat") return gatewayMode::kNat;
  if (mode == "routed") return gatewayMode::kRouted;
  if (mode == "nat_services") return gatewayMode::kNatServices;
  if (mode == "paired_services") return gatewayMode::kPairedServices;
  return gatewayMode::kUnknown;
}

// A value that does not parse leaves its field unset or its list empty, and both match no packet,
// so a bad entry narrows the scope rather than widening it.
gatewayPacketScope compileGatewayPacketScope(const gatewaySpec& spec) {
  gatewayPacketScope scope;
  scope.mode = gatewayModeFrom(spec.config.Mode);
  if (auto v4 = netaddr::ParseIPAddr(spec.vpn_ip); v4 && v4->is4) scope.vpn_ip = *v4;
  if (auto v6 = netaddr::ParseIPAddr(spec.vpn_ipv6); v6 && !v6->is4) scope.vpn_ipv6 = *v6;
  if (auto sources = gatewayPrefixes(spec.config.AllowedSources); sources.ok()) scope.allowed_sources = *sources;
  if (auto published = gatewayPrefixes(spec.config.PublishedCIDRs); published.ok()) scope.published = *published;
  return scope;
}

// Checks no length: the caller must pass at least 20 bytes for IPv4 and 40 for IPv6.
netaddr::IPAddr gatewayPacketDestination(std::span<const uint8_t> p) {
  const bool is4 = (p[0] >> 4) == 4;
  return AddressAt(&p[is4 ? 16 : 24], is4);
}

bool gatewayPacketAllowed(bool ready, std::span<const uint8_t> p, const gatewayPacketScope& scope) {
  // In paired mode no packet is forwarded here; its traffic takes the manager's paired write
  // paths.
  if (scope.mode == gatewayMode::kPairedServices || p.size() < 20) return false;
  const bool routed = scope.mode == gatewayMode::kRouted;
  IPAddr source, destination;
  if ((p[0] >> 4) == 4) {
    const size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (header < 20 || header > p.size() || Be16(&p[2]) != p.size()) return false;
    if (routed && header != 20) return false;
    source = AddressAt(&p[12], true);
    destination = AddressAt(&p[16], true);
  } else {
    if (p.size() < 40 || (p[0] >> 4) != 6 || static_cast<size_t>(Be16(&p[4])) + 40 != p.size() || !scope.vpn_ipv6) {
      return false;
    }
    if (!gatewayIPv6TransportAllowed(p, routed)) return false;
    source = AddressAt(&p[8], false);
    destination = AddressAt(&p[24], false);
    if (!gatewayServiceUnicast(source) || !gatewayServiceUnicast(destination)) return false;
    // Outside routed mode, IPv6 reaches only the gateway's own address, and only in "nat".
    if (!routed) return scope.mode == gatewayMode::kNat && SameAddress(scope.vpn_ipv6, destination);
  }
  // Comes before the `ready` test, so the tunnel's own address stays reachable while the gateway
  // is not ready, except in "nat_services".
  if (SameAddress(scope.vpn_ip, destination) || SameAddress(scope.vpn_ipv6, destination)) {
    return scope.mode != gatewayMode::kNatServices;
  }
  if (!ready) return false;
  return InAny(scope.allowed_sources, source) && InAny(scope.published, destination);
}

}  // namespace velora
