#include "ternwick/netstack/checksum.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velora::netstack {

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
  uint64_t s = sum;
  size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  size_t i = 0;
  // The ones' complement sum does not depend on byte order (RFC 1071): add 32-bit words
  // in host order into four 64-bit sums (independent, so the compiler runs them side by
  // side in vector registers; a packet cannot overflow them), fold to 16 bits with
  // end-around carry and turn that to network order.
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
#if defined(__SSE2__)
  // The same sums in vector registers: each 32-bit word widened to a 64-bit lane.
  const __m128i zero = _mm_setzero_si128();
  __m128i v0 = zero, v1 = zero;
  for (; i + 32 <= n; i += 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    v0 = _mm_add_epi64(v0, _mm_add_epi64(_mm_unpacklo_epi32(x, zero), _mm_unpacklo_epi32(y, zero)));
    v1 = _mm_add_epi64(v1, _mm_add_epi64(_mm_unpackhi_epi32(x, zero), _mm_unpackhi_epi32(y, zero)));
  }
  uint64_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), v1);
  a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3];
#endif
  for (; i + 16 <= n; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    a0 += w;
  }
  uint64_t acc = (a0 & 0xffffffffu) + (a0 >> 32) + (a1 & 0xffffffffu) + (a1 >> 32) + (a2 & 0xffffffffu) +
                 (a2 >> 32) + (a3 & 0xffffffffu) + (a3 >> 32);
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
  // Laid out whole and summed at once: one pass per packet instead of three.
  uint8_t header[40] = {};
  std::memcpy(header, src.bytes.data(), src.len);
  std::memcpy(header + src.len, dst.bytes.data(), dst.len);
  uint8_t* tail = header + src.len + dst.len;
  if (src.is_v4()) {
    tail[1] = protocol;
    tail[2] = uint8_t(length >> 8), tail[3] = uint8_t(length);
    return ChecksumAdd(0, {header, size_t(tail + 4 - header)});
  }
  tail[0] = uint8_t(length >> 24), tail[1] = uint8_t(length >> 16), tail[2] = uint8_t(length >> 8), tail[3] = uint8_t(length);
  tail[7] = protocol;
  return ChecksumAdd(0, {header, size_t(tail + 8 - header)});
}

}  // namespace velora::netstack
