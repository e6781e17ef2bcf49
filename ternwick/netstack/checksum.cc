#include "ternwick/netstack/checksum.h"

#include <bit>
#include <cstring>

namespace velora::netstack {

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
  uint64_t s = sum;
  size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  size_t i = 0;
  // The ones' complement sum does not depend on byte order (RFC 1071): add 64-bit words
  // in host order with end-around carry, fold to 16 bits and turn that to network order.
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc += w;
    acc += acc < w;  // end-around carry
  }
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  if constexpr (std::endian::native == std::endian::little) acc = ((acc & 0xff) << 8) | (acc >> 8);
  s += acc;
  for (; i + 1 < n; i += 2) s += (uint32_t{p[i]} << 8) | p[i + 1];
  if (i < n) s += uint32_t{p[i]} << 8;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint32_t PseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol, uint32_t length) {
  uint32_t s = ChecksumAdd(0, src.span());
  s = ChecksumAdd(s, dst.span());
  if (src.is_v4()) {
    const uint8_t tail[4] = {0, protocol, uint8_t(length >> 8), uint8_t(length)};
    return ChecksumAdd(s, tail);
  }
  const uint8_t tail[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0, 0, 0, protocol};
  return ChecksumAdd(s, tail);
}

}  // namespace velora::netstack
