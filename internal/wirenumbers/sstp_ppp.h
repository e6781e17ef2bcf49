// The numbers of the SSTP wire and of the PPP frames it carries, shared by the client
// and the exit's server so the two ends cannot drift apart.
//
// Constants only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velora::wirenumbers {

// Every SSTP packet starts with the version, the control bit and the length.
inline constexpr uint8_t kVersion = 0x10;
inline constexpr uint8_t kControlFlag = 0x01;
inline constexpr uint8_t kDataFlag = 0x00;
inline constexpr size_t kHeaderSize = 4;
// A control packet's header: the common 4 bytes, the message type and attribute count.
inline constexpr size_t kControlHeaderSize = 8;

enum MessageType : uint16_t {
  kCallConnectRequest = 1,
  kCallConnectAck = 2,
  kCallConnectNak = 3,
  kCallConnected = 4,
  kCallAbort = 5,
  kCallDisconnect = 6,
  kCallDisconnectAck = 7,
  kEchoRequest = 8,
  kEchoResponse = 9,
};

enum AttributeID : uint8_t {
  kEncapsulatedProtocolID = 1,
  kStatusInfo = 2,
  kCryptoBinding = 3,
  kCryptoBindingRequest = 4,
};

// Encapsulated Protocol ID value for PPP, the only one either end speaks.
inline constexpr std::array<uint8_t, 2> kProtocolPPP = {0x00, 0x01};
// Hash protocol bit for SHA-256 in the crypto binding.
inline constexpr uint8_t kHashSHA256 = 0x02;
inline constexpr size_t kNonceSize = 32;
// The Call-Connected message that carries the crypto binding, headers included.
inline constexpr size_t kCallConnectedSize = 112;

// PPP protocol numbers.
inline constexpr uint16_t kProtoIPv4 = 0x0021;
inline constexpr uint16_t kProtoIPv6 = 0x0057;
inline constexpr uint16_t kProtoIPCP = 0x8021;
inline constexpr uint16_t kProtoIPv6CP = 0x8057;
inline constexpr uint16_t kProtoLCP = 0xC021;
inline constexpr uint16_t kProtoPAP = 0xC023;
inline constexpr uint16_t kProtoCHAP = 0xC223;

}  // namespace velora::wirenumbers
