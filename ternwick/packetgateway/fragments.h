// Builders of outbound packets toward the client: IPv4 fragment trains, IPv6 headers and
// IPv6 datagrams with fragment headers. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/ip_packet.h"

namespace velora::packetgateway {

using Packet = std::vector<uint8_t>;

// Refused (kErrPacketRejected) unless both addresses are IPv4, the payload is at most
// 65,515 bytes and mtu is 576 to 4,087.
Result<std::vector<Packet>> ipv4Fragments(const Address& src, const Address& dst, uint8_t protocol,
                                          uint16_t id, uint32_t mtu, Bytes payload);
// 40 + length zeroed bytes with the fixed header filled in.
Packet ipv6Header(const Address& src, const Address& dst, uint8_t next, uint16_t length);
// Refused (kErrPacketRejected) when the payload exceeds 65,535 bytes or, when it must be
// fragmented, the MTU leaves no room for 8 bytes of payload per fragment (below 56).
Result<std::vector<Packet>> ipv6Datagram(const Address& src, const Address& dst, uint8_t next, uint32_t id,
                                         uint32_t mtu, Bytes payload);

}  // namespace velora::packetgateway
