// The received-frame demultiplexer of the PPP client.
//
// Every SSTP data packet carries one PPP frame. IP packets go to the adapter (through
// the host) once the manager is in its data phase; LCP, CHAP, IPCP and IPv6CP packets
// and the server's router advertisements go to the manager's queue; protocols the
// client does not speak get an LCP Protocol-Reject.
//
// Threads: runs on the SSTP message-loop task. Control packets are queued without
// waiting, so a busy manager never stalls the reading of the connection; only router
// advertisements wait for room, bounded by the manager's stop and the session's end.
#pragma once

#include <cstdint>
#include <span>

#include "desktop/tunnel/ppp/ppp_host.h"
#include "desktop/tunnel/ppp/ppp_manager.h"
#include "desktop/tunnel/ppp/ppp_packet.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Handles one received frame for `manager` (null while there is none). An error ends
// the connection: "connection is closing" without a manager for an IPv4 packet or a
// Protocol-Reject, a failed adapter write while connected, a failed Protocol-Reject send.
Error HandlePPPFrame(std::span<const uint8_t> frame, PPPManager* manager, PPPHost& host);

// The data-phase way for a batch of frames (the frame reader's): takes the leading frames
// that carry an IPv4 or IPv6 packet for the adapter while `manager` is in its data phase,
// writes their packets to the adapter together and returns how many frames it took.
// Every other frame (and everything outside the data phase) is left for HandlePPPFrame.
// A failure that HandlePPPFrame would return for a frame it took goes to `err`.
size_t DeliverDataPhaseFrames(std::span<const std::span<const uint8_t>> frames, PPPManager* manager, PPPHost& host,
                              Error* err);

// Parses the control packet in an information field (code, identifier, length, data);
// bytes past the length field are ignored.
Result<PPPPacket> ParsePPPPacket(uint16_t protocol, std::span<const uint8_t> information, PPPHost& host);

// Sends an LCP Protocol-Reject for `protocol` carrying the rejected information field,
// with an identifier from the manager's shared counter.
Error SendProtocolReject(PPPHost& host, PPPManager* manager, uint16_t protocol,
                         std::span<const uint8_t> information);

}  // namespace velora
