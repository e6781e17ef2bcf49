/*
 * Turns an account's stored verifier into a 16-byte NT hash and hands it to the shared vpncore
 * computations. ParseVerifier comes first, because its hash feeds every other public function
 * except VerifyBinding, which takes the key that HLAK derives. The wrappers put the arguments into
 * the library's order, and those that return a Result give failures the one error
 * kErrAuthenticationFailed. No state is kept between calls.
 */
#include "ternwick/internal/ppp/mschapv2.h"

#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/secure_bytes.h"
#include "ternwick/internal/ppp/errors.h"

namespace velora::ternwick::ppp {
namespace {

constexpr std::string_view kVerifierPrefix = "nt-hash:";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The library's error travels along as a cause, so callers can test for kErrAuthenticationFailed
// and the detail is still there.
template <class T>
Result<T> OrAuthFailed(Result<T> r) {
  if (!r.ok()) return Error::WithCauses(kErrAuthenticationFailed.message(), {kErrAuthenticationFailed, r.error()});
  return r;
}

}  // namespace

Result<NtHash> ParseVerifier(std::string_view verifier) {
  // Requiring exactly 8 + 32 = 40 characters up front keeps the digit indices below, at most 31,
  // inside the view.
  if (verifier.size() != kVerifierPrefix.size() + 32 || verifier.substr(0, kVerifierPrefix.size()) != kVerifierPrefix) {
    return kErrAuthenticationFailed;
  }
  NtHash hash{};
  std::string_view digits = verifier.substr(kVerifierPrefix.size());
  for (size_t i = 0; i < hash.size(); ++i) {
    int hi = HexDigit(digits[2 * i]), lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far are part of a secret, so they are cleared before leaving.
      vpncore::Wipe(hash);
      return kErrAuthenticationFailed;
    }
    // The high digit comes first: '4' and 'e' give 4 << 4 | 14 = 0x4E.
    hash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return hash;
}

Result<NtResponseBytes> NTResponse(std::span<const uint8_t> peer_challenge,
                                   std::span<const uint8_t> authenticator_challenge,
                                   std::string_view user_name, const NtHash& nt_hash) {
  // The library wants the authenticator challenge first, the reverse of this signature. Both are
  // spans of one type, so a swap would compile and give a wrong response.
  return OrAuthFailed(vpncore::GenerateNTResponse(authenticator_challenge, peer_challenge, user_name, nt_hash));
}

bool Verify(std::span<const uint8_t> peer_challenge, std::span<const uint8_t> authenticator_challenge,
            std::span<const uint8_t> received_nt_response, const NtHash& nt_hash, std::string_view user_name) {
  return vpncore::VerifyNTResponse(authenticator_challenge, peer_challenge, user_name, nt_hash,
                                   received_nt_response);
}

Result<std::string> AuthenticatorResponse(std::span<const uint8_t> peer_challenge,
                                          std::span<const uint8_t> authenticator_challenge,
                                          std::span<const uint8_t> nt_response, const NtHash& nt_hash,
                                          std::string_view user_name) {
  // Here the library takes the peer challenge before the authenticator's, unlike in NTResponse and
  // Verify.
  return OrAuthFailed(vpncore::GenerateAuthenticatorResponse(nt_hash, nt_response, peer_challenge,
                                                             authenticator_challenge, user_name));
}

Result<MasterKeyBytes> MasterKey(std::span<const uint8_t> nt_response, const NtHash& nt_hash) {
  return OrAuthFailed(vpncore::MasterKey(nt_hash, nt_response));
}

Result<HlakBytes> HLAK(std::span<const uint8_t> nt_response, const NtHash& nt_hash) {
  return OrAuthFailed(vpncore::HLAK(nt_hash, nt_response));
}

bool VerifyBinding(std::span<const uint8_t> call_connected, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> certificate_hash, std::span<const uint8_t> hlak) {
  return vpncore::VerifyBinding(call_connected, nonce, certificate_hash, hlak);
}

}  // namespace velora::ternwick::ppp
