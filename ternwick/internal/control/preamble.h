// The session preamble: the first bytes the exit writes on its TLS stream to a relay,
// naming the session, lease, gateway and device and carrying the session's one-time
// token, so the relay can join the stream to the remote client's.
//
//   "KTRW" 0x01 0x30, big-endian 16-bit length N, N bytes of compact JSON
//   {"session_id":..,"lease_id":..,"gateway_id":..,"device_id":..,"one_time_token":..}
//
// Called once per relay connection by the session's thread.
#pragma once

#include "internal/runtime/error.h"
#include "ternwick/internal/control/command.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::control {

// Any rule of the control protocol broken.
inline const Error kErrControlProtocolInvalid = Error::New("control_protocol_invalid");

inline constexpr size_t kMaxPreambleJSON = 8192;

// Writes the preamble for `command`. All five values must pass ValidID (checked before
// anything is written), else kErrControlProtocolInvalid. A write failure is returned
// unchanged; a writer that makes no progress gives sstp::kErrShortWrite.
Error WriteKTRW(sstp::ByteWriter& writer, const Command& command);

}  // namespace velora::ternwick::control
