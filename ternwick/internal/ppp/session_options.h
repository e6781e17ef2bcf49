// Codes and option numbers the session's handlers share, and small encoders.
// Internal to the PPP session.
#pragma once

#include <cstdint>

#include "ternwick/internal/ppp/frame.h"

namespace velora::ternwick::ppp {

// Control protocol codes (LCP, IPCP, IPv6CP).
enum : uint8_t {
  kConfigureRequest = 1,
  kConfigureAck = 2,
  kConfigureNak = 3,
  kConfigureReject = 4,
  kTerminateRequest = 5,
  kTerminateAck = 6,
  kCodeReject = 7,
  kProtocolReject = 8,
  kEchoRequest = 9,
  kEchoReply = 10,
  kDiscardRequest = 11,
};

// CHAP codes.
enum : uint8_t { kChapChallenge = 1, kChapResponse = 2, kChapSuccess = 3, kChapFailure = 4 };

enum : uint8_t {
  kLCPOptionMRU = 1,
  kLCPOptionAuthProtocol = 3,
  kLCPOptionMagic = 5,
  kLCPOptionPFC = 7,
  kLCPOptionACFC = 8,
  kIPCPOptionAddress = 3,
  kIPCPOptionPrimaryDNS = 129,
  kIPCPOptionSecondaryDNS = 131,
  kIPv6CPOptionInterfaceID = 1,
};

inline Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline uint16_t ReadBe16(const Bytes& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

}  // namespace velora::ternwick::ppp
