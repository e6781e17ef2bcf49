// Big-endian (network order) fields read from and written into byte buffers. Portable.
#pragma once

#include <cstdint>

namespace velora {

inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p) { return uint32_t{ReadBE16(p)} << 16 | ReadBE16(p + 2); }

inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
  WriteBE16(p, static_cast<uint16_t>(v >> 16));
  WriteBE16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace velora
