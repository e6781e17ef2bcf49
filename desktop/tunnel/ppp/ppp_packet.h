// PPP control packets as the client reads and writes them.
//
// Pure value types and helpers; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/runtime/big_endian.h"
#include "internal/wirenumbers/sstp_ppp.h"

namespace velora {

// Largest PPP frame that fits one SSTP data packet (16-bit length minus the header).
inline constexpr size_t kMaxPPPFrame = 65531;

// One PPP control packet. For a router advertisement handed over by the demultiplexer
// `Protocol` is 0x0057 and `Data` the whole IPv6 packet.
struct PPPPacket {
  uint16_t Protocol = 0;
  uint8_t Code = 0;
  uint8_t ID = 0;
  uint16_t Length = 0;  // the length field, header included
  std::vector<uint8_t> Data;
};

// FF 03, protocol, code, identifier, length, data.
std::vector<uint8_t> EncodeControlFrame(uint16_t protocol, uint8_t code, uint8_t id,
                                        uint16_t length, std::span<const uint8_t> data);
// FF 03, protocol, information field.
std::vector<uint8_t> EncodeFrame(uint16_t protocol, std::span<const uint8_t> information);

}  // namespace velora
