/*
 * Serialises PPP frames into fresh byte vectors, most significant byte first, so protocol 0xC021
 * goes out as FF 03 C0 21.
 */
#include "desktop/tunnel/ppp/ppp_packet.h"

namespace velora {

std::vector<uint8_t> EncodeFrame(uint16_t protocol, std::span<const uint8_t> information) {
  std::vector<uint8_t> f;
  f.reserve(4 + information.size());
  f.insert(f.end(), {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)});
  f.insert(f.end(), information.begin(), information.end());
  return f;
}

// `length` is written as given and never checked against `data`; it counts the four header bytes
// from the code on, so six data bytes need 10.
std::vector<uint8_t> EncodeControlFrame(uint16_t protocol, uint8_t code, uint8_t id,
                                        uint16_t length, std::span<const uint8_t> data) {
  std::vector<uint8_t> f;
  f.reserve(8 + data.size());
  f.insert(f.end(), {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
                     code, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace velora
