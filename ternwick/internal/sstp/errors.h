// The fixed error values of the SSTP server wire, compared by identity.
#pragma once

#include "internal/runtime/error.h"

namespace velora::ternwick::sstp {

// The HTTP request that opens the call breaks a rule of the switch.
inline const Error kErrHttpDuplexInvalid = Error::New("http_duplex_invalid");
// A packet read is malformed, or a packet to build is out of range.
inline const Error kErrSstpFrameInvalid = Error::New("sstp_frame_invalid");

}  // namespace velora::ternwick::sstp
