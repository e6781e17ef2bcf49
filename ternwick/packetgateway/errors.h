// The packet gateway's two public errors. Every refusal of a client packet or a
// configuration value is kErrPacketRejected; use after close is kErrGatewayClosed.
#pragma once

#include "internal/runtime/error.h"

namespace velora::packetgateway {

inline const Error kErrPacketRejected = Error::New("exit_packet_rejected");
inline const Error kErrGatewayClosed = Error::New("exit_gateway_closed");

}  // namespace velora::packetgateway
