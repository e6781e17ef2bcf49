#include "desktop/network/adapter/adapter_identity.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace velora {
namespace {

// FNV-1a over 64 bits, seeded; two differently seeded runs fill the 16 bytes.
uint64_t Fnv1a64(std::string_view data, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::string AdapterIdentityGUID(int index, std::string_view name) {
  // The decimal index ends at the first "|", so index and name fold unambiguously.
  std::string folded = std::to_string(index);
  folded.push_back('|');
  folded.append(name);
  const uint64_t hi = Fnv1a64(folded, 0xcbf29ce484222325ULL);
  const uint64_t lo = Fnv1a64(folded, 0x84222325cbf29ce4ULL ^ hi);
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  // Version 8 (custom) and the RFC variant: the bits set here also make the all-zero
  // GUID impossible.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace velora
