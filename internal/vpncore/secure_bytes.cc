/*
 * Compares and wipes key material through OpenSSL; unequal sizes are turned away first, because
 * CRYPTO_memcmp takes one length for both buffers.
 */
#include "internal/vpncore/secure_bytes.h"

#include <openssl/crypto.h>

namespace velora::vpncore {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace velora::vpncore
