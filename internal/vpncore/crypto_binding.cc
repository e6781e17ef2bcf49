/*
 * Builds and checks the SSTP Call Connected message, whose MAC, keyed from hlak, covers the nonce
 * and the certificate hash. Building and verifying both go through CompoundMac, which derives the
 * key with CompoundMacKey, so they agree on the key and on the bytes covered. The derived key and
 * the computed MAC are wiped once used.
 */
#include "internal/vpncore/crypto_binding.h"

#include <algorithm>
#include <string_view>

#include "internal/vpncore/secure_bytes.h"

namespace velora::vpncore {
namespace {

constexpr std::string_view kCmkSeed = "SSTP inner method derived CMK";

// HMAC-SHA256 with the CMK over the message with its MAC field zeroed.
Result<Sha256Digest> CompoundMac(std::span<const uint8_t, 32> hlak, const CallConnectedBytes& message) {
  Result<Sha256Digest> cmk = CompoundMacKey(hlak);
  if (!cmk.ok()) return cmk.error();
  // Works on a copy because the caller still needs its message: VerifyBinding compares the
  // received MAC field afterwards.
  CallConnectedBytes copy = message;
  std::fill_n(copy.begin() + kBindingMacOffset, kBindingFieldSize, 0);
  Result<Sha256Digest> mac = HmacSHA256(*cmk, copy);
  // Wiped before the outcome of the HMAC is looked at, so the key is cleared on failure too.
  Wipe(*cmk);
  return mac;
}

}  // namespace

Result<Sha256Digest> CompoundMacKey(std::span<const uint8_t, 32> hlak) {
  // The string_view has no terminating zero, so the seed is 29 bytes of text plus three, 32 in
  // all.
  std::array<uint8_t, kCmkSeed.size() + 3> seed{};
  std::copy(kCmkSeed.begin(), kCmkSeed.end(), seed.begin());
  seed[kCmkSeed.size()] = 0x20;      // key length 32, little-endian
  seed[kCmkSeed.size() + 1] = 0x00;
  seed[kCmkSeed.size() + 2] = 0x01;  // first and only iteration
  // One HMAC-SHA256 output is exactly the 32 bytes of key wanted, hence the single iteration.
  return HmacSHA256(hlak, seed);
}

Result<CallConnectedBytes> BuildCallConnected(std::span<const uint8_t, 32> nonce,
                                              std::span<const uint8_t, 32> certificate_hash,
                                              std::span<const uint8_t, 32> hlak) {
  CallConnectedBytes message{};
  std::copy(kCallConnectedPrefix.begin(), kCallConnectedPrefix.end(), message.begin());
  std::copy(nonce.begin(), nonce.end(), message.begin() + kBindingNonceOffset);
  std::copy(certificate_hash.begin(), certificate_hash.end(), message.begin() + kBindingCertHashOffset);
  // Computed last, since the MAC covers the prefix, nonce and hash copied in above.
  Result<Sha256Digest> mac = CompoundMac(hlak, message);
  if (!mac.ok()) return mac.error();
  std::copy(mac->begin(), mac->end(), message.begin() + kBindingMacOffset);
  Wipe(*mac);
  return message;
}

bool VerifyBinding(std::span<const uint8_t> call_connected, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> certificate_hash, std::span<const uint8_t> hlak) {
  // The copy, subspan and first<32>() calls below rely on these exact sizes, so they are checked
  // before anything is read.
  if (call_connected.size() != kCallConnectedSize || nonce.size() != kBindingFieldSize ||
      certificate_hash.size() != kBindingFieldSize || hlak.size() != 32) {
    return false;
  }
  if (!std::equal(kCallConnectedPrefix.begin(), kCallConnectedPrefix.end(), call_connected.begin())) {
    return false;
  }
  CallConnectedBytes message{};
  std::copy(call_connected.begin(), call_connected.end(), message.begin());
  Result<Sha256Digest> mac = CompoundMac(hlak.first<32>(), message);
  if (!mac.ok()) return false;
  std::span<const uint8_t> received(message);
  bool nonce_ok = ConstantTimeEqual(received.subspan(kBindingNonceOffset, kBindingFieldSize), nonce);
  bool cert_ok = ConstantTimeEqual(received.subspan(kBindingCertHashOffset, kBindingFieldSize), certificate_hash);
  bool mac_ok = ConstantTimeEqual(received.subspan(kBindingMacOffset, kBindingFieldSize), *mac);
  Wipe(*mac);
  // The three comparisons have all run by now, and & joins them without short-circuiting, so a
  // mismatch in one field does not skip the others.
  return nonce_ok & cert_ok & mac_ok;
}

}  // namespace velora::vpncore
