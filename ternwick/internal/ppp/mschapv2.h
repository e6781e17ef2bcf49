// MS-CHAPv2 verification on the exit's side: everything starts from the account's
// stored verifier ("nt-hash:" and 32 hexadecimal digits), never from a password. Checks
// a client's NT-Response, builds the authenticator response of the CHAP Success,
// derives the HLAK, and verifies the SSTP crypto binding of the Call-Connected message.
// The computations themselves are the shared ones of internal/vpncore.
//
// Pure functions; any thread. Every failure is kErrAuthenticationFailed; VerifyBinding
// only answers true or false.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/runtime/result.h"
#include "internal/vpncore/mppe_keys.h"
#include "internal/vpncore/mschapv2.h"

namespace velora::ternwick::ppp {

using vpncore::HlakBytes;
using vpncore::MasterKeyBytes;
using vpncore::NtHash;
using vpncore::NtResponseBytes;

// The NT hash from "nt-hash:" (exact case) and 32 hexadecimal digits of either case,
// 40 characters in all.
Result<NtHash> ParseVerifier(std::string_view verifier);

// The 24-byte NT-Response; challenges of 16 bytes, a user name of 1 to 256 bytes.
Result<NtResponseBytes> NTResponse(std::span<const uint8_t> peer_challenge,
                                   std::span<const uint8_t> authenticator_challenge,
                                   std::string_view user_name, const NtHash& nt_hash);

// True only when the NT-Response can be computed and all 24 received bytes match.
bool Verify(std::span<const uint8_t> peer_challenge, std::span<const uint8_t> authenticator_challenge,
            std::span<const uint8_t> received_nt_response, const NtHash& nt_hash, std::string_view user_name);

// The Success message: "S=" and 40 upper-case hexadecimal digits, nothing else.
Result<std::string> AuthenticatorResponse(std::span<const uint8_t> peer_challenge,
                                          std::span<const uint8_t> authenticator_challenge,
                                          std::span<const uint8_t> nt_response, const NtHash& nt_hash,
                                          std::string_view user_name);

Result<MasterKeyBytes> MasterKey(std::span<const uint8_t> nt_response, const NtHash& nt_hash);
Result<HlakBytes> HLAK(std::span<const uint8_t> nt_response, const NtHash& nt_hash);

// The crypto binding of a 112-byte Call-Connected against the nonce the exit sent, the
// certificate hash the client should have seen, and the HLAK.
bool VerifyBinding(std::span<const uint8_t> call_connected, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> certificate_hash, std::span<const uint8_t> hlak);

}  // namespace velora::ternwick::ppp
