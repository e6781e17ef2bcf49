// ICMP helpers shared by the gateway's input path and its UDP flows.
#pragma once

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/ip_packet.h"

namespace velora::packetgateway {

// Parses the packet quoted inside an ICMP error (or kept with a queued UDP datagram):
// a relaxed IPv6 parse, or a short but self-consistent IPv4 header with 8 transport
// bytes. kErrPacketRejected otherwise.
Result<parsedPacket> quotedPacket(Bytes q);

}  // namespace velora::packetgateway
