// SSTP packet layout and the control messages the client builds or reads.
//
// Pure functions over bytes: no I/O, no state, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/runtime/result.h"
#include "internal/wirenumbers/sstp_ppp.h"

namespace velora {

// The reader's type of a data packet: no control message has it.
inline constexpr uint16_t kSstpMsgData = 0;
// A data payload of at most this size keeps the packet within 65535 bytes.
inline constexpr size_t kSstpMaxDataPayload = 65531;

struct SstpAttribute {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

// The 8-byte header of a control packet whose payload has `payload_size` bytes and which
// announces `attribute_count` attributes.
std::array<uint8_t, 8> SstpControlHeader(uint16_t type, size_t payload_size, uint16_t attribute_count = 0);

// A whole control packet with the given attributes.
std::vector<uint8_t> SstpControlPacket(uint16_t type, std::span<const SstpAttribute> attributes);

// The Call-Connect-Request: one Encapsulated Protocol ID attribute with the value 1 (PPP),
// 14 bytes on the wire.
std::vector<uint8_t> SstpCallConnectRequest();

// The Echo-Request of the keepalive: 8 bytes, no attributes and no payload.
std::array<uint8_t, 8> SstpEchoRequest();

// What the server's Crypto Binding Request attribute asks for.
struct SstpCryptoBindingRequest {
  uint8_t hash_protocol_bitmask = 0;
  std::array<uint8_t, wirenumbers::kNonceSize> nonce{};
};

// Looks for a Crypto Binding Request attribute in the attribute bytes of a
// Call-Connect-Ack (everything after its 8-byte header). Nothing when the attributes do
// not parse or carry none.
std::optional<SstpCryptoBindingRequest> FindCryptoBindingRequest(std::span<const uint8_t> attributes);

}  // namespace velora
