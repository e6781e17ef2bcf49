// The SSTP crypto binding: the Call-Connected message whose compound MAC, keyed from the
// HLAK of the PPP authentication, ties that authentication to the TLS channel (the
// certificate hash) and to the server's nonce. The client builds the message; the
// server verifies it. Only the SHA-256 form is supported.
//
// Pure functions; any thread. The compound MAC key and computed MACs are wiped before
// returning.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/runtime/result.h"
#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/mppe_keys.h"

namespace velora::vpncore {

// Call-Connected with one Crypto Binding attribute (SHA-256): 112 bytes.
//   0  SSTP control header 10 01 00 70     4  message type 00 04 (Call-Connected)
//   6  attribute count 00 01               8  attribute Crypto Binding 00 03 00 68
//  12  reserved 00 00 00                  15  hash protocol 02 (SHA-256)
//  16  nonce (32)                         48  certificate hash (32)
//  80  compound MAC (32)
inline constexpr size_t kCallConnectedSize = 112;
inline constexpr size_t kBindingNonceOffset = 16;
inline constexpr size_t kBindingCertHashOffset = 48;
inline constexpr size_t kBindingMacOffset = 80;
inline constexpr size_t kBindingFieldSize = 32;
// The 16 fixed bytes that open every valid message.
inline constexpr std::array<uint8_t, 16> kCallConnectedPrefix = {
    0x10, 0x01, 0x00, 0x70, 0x00, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00, 0x68, 0x00, 0x00, 0x00, 0x02};

using CallConnectedBytes = std::array<uint8_t, kCallConnectedSize>;

// CMK = HMAC-SHA256(HLAK, "SSTP inner method derived CMK" || 0x20 0x00 || 0x01).
Result<Sha256Digest> CompoundMacKey(std::span<const uint8_t, 32> hlak);

// The complete Call-Connected message for the given nonce, certificate hash and HLAK.
Result<CallConnectedBytes> BuildCallConnected(std::span<const uint8_t, 32> nonce,
                                              std::span<const uint8_t, 32> certificate_hash,
                                              std::span<const uint8_t, 32> hlak);

// True only when the message is exactly 112 bytes with the fixed prefix above, the
// nonce, certificate hash and HLAK have 32 bytes each, and the message's nonce,
// certificate hash and compound MAC all match; the three comparisons all run over all
// their bytes before the verdict.
bool VerifyBinding(std::span<const uint8_t> call_connected, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> certificate_hash, std::span<const uint8_t> hlak);

}  // namespace velora::vpncore
