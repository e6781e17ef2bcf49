// Device keys of LAN pairing: the rule a peer's Ed25519 public key must pass, and the
// 64-byte private key derived from a 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/runtime/result.h"

namespace velora::lanpair {

using PublicKey = std::array<uint8_t, 32>;
// The seed followed by its public key.
using PrivateKey = std::array<uint8_t, 64>;

// True for a 32-byte canonical encoding of a point on the curve that is not of small
// order (the sign bit of x is not examined; the prime-order subgroup is not required).
bool ValidPublicKey(std::span<const uint8_t> key);

// The private key of `seed` (32 bytes).
Result<PrivateKey> PrivateKeyFromSeed(std::span<const uint8_t> seed);

// The public half of a private key.
PublicKey PublicKeyOf(const PrivateKey& key);

// Overwrites `bytes` in a way the compiler keeps.
void Wipe(std::span<uint8_t> bytes);

}  // namespace velora::lanpair
