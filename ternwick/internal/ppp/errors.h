// The fixed error values of the exit's PPP layer, compared by identity. The session
// handler maps kErrAuthenticationFailed to the result "authentication_failed" and every
// other error to "protocol_rejected".
#pragma once

#include "internal/runtime/error.h"

namespace velora::ternwick::ppp {

// Malformed or unexpected packets, option conflicts, looped links, exhausted
// retransmissions, random-source failures.
inline const Error kErrProtocolRejected = Error::New("ppp_protocol_rejected");
// PAP, a refused authentication option, a CHAP packet out of place, a failed
// MS-CHAPv2 verification, a malformed verifier.
inline const Error kErrAuthenticationFailed = Error::New("authentication_failed");

}  // namespace velora::ternwick::ppp
