// Strict IPv4/IPv6 parsing and the transport checksum.
//
// `parsedPacket` refers into the caller's buffer (nothing is copied) and is valid while
// that buffer lives. Every refusal is kErrPacketRejected. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>

#include "internal/runtime/result.h"
#include "ternwick/netstack/address.h"

namespace velora::packetgateway {

using netstack::Address;
using Bytes = std::span<const uint8_t>;

struct parsedPacket {
  Bytes raw;
  Bytes header;   // IPv4 header with options; IPv6 fixed header plus skipped option headers
  Bytes payload;  // after `header` (after the fragment header for an IPv6 fragment)
  Address src, dst;
  uint8_t protocol = 0;
  uint16_t id = 0;
  uint16_t flags = 0;        // IPv4 flags-and-offset word as sent
  uint32_t fragmentID = 0;   // IPv6
  int nextHeaderAt = 0;      // index of the next-header byte naming the IPv6 fragment header
  bool fragmentHeader = false;
  int offset = 0;            // fragment offset in bytes
  bool more = false;

  bool isFragment() const { return more || offset != 0 || fragmentHeader; }
};

Result<parsedPacket> parseIP(Bytes packet);
Result<parsedPacket> parseIPv4(Bytes packet);
// Relaxed mode accepts a packet cut short (quoted packets inside ICMP errors).
Result<parsedPacket> parseIPv6(Bytes packet, bool relaxed);

// The RFC 1071 checksum over the pseudo-header and `payload`; 0 for a correct packet.
uint16_t transportChecksum(const parsedPacket& p);

}  // namespace velora::packetgateway
