// The hashes and ciphers that MS-CHAPv2, the MPPE key derivation and the SSTP crypto
// binding are built from: MD4, SHA-1, SHA-256, HMAC-SHA256 and one block of single DES.
//
// They come from OpenSSL 3 through a library context of this module's own, into which
// the "default" and the "legacy" provider (MD4 and DES live there) are loaded
// explicitly, so the process-wide OpenSSL configuration cannot take them away. When a
// provider cannot be loaded every function fails with kErrCryptoUnavailable, whose
// text names the missing provider.
//
// Thread-safe: the context is created once, on first use, and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::vpncore {

inline const Error kErrCryptoUnavailable = Error::New("vpncore: cryptographic primitives unavailable");

using Md4Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using DesBlock = std::array<uint8_t, 8>;

// The bytes of a text, for hashing it.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Success when both providers are loaded; otherwise an error that wraps
// kErrCryptoUnavailable and says which provider is missing.
Error CryptoReady();

Result<Md4Digest> DigestMD4(std::initializer_list<std::span<const uint8_t>> parts);
Result<Sha1Digest> DigestSHA1(std::initializer_list<std::span<const uint8_t>> parts);
Result<Sha256Digest> DigestSHA256(std::initializer_list<std::span<const uint8_t>> parts);
Result<Sha256Digest> HmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Fills `out` from the cryptographic random source of the library context.
Error RandomBytes(std::span<uint8_t> out);
// Encrypts one 8-byte block with single DES (no chaining, no padding) under an 8-byte key.
Result<DesBlock> EncryptDESBlock(std::span<const uint8_t, 8> key, std::span<const uint8_t, 8> block);

}  // namespace velora::vpncore
