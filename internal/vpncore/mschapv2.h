// MS-CHAPv2 (RFC 2759) computed from the NT password hash, for both ends of the
// authentication: the client builds its NT-Response and checks the server's "S=" value,
// the exit verifies the client's NT-Response against a stored hash and answers with the
// authenticator response. The password itself is needed only to make the NT hash.
//
// The challenge hash takes the user name with any "DOMAIN\" prefix removed (everything
// up to and including the last backslash), as RFC 2759 prescribes, so that a client
// that sends "DOMAIN\user" and a server that knows "user" compute the same values.
//
// Argument order follows the RFC's functions. Pure functions; any thread. Temporaries
// holding key material are wiped before returning.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::vpncore {

inline constexpr size_t kChallengeSize = 16;
inline constexpr size_t kNtResponseSize = 24;
inline constexpr size_t kMaxUserNameSize = 256;

using NtHash = std::array<uint8_t, 16>;
using NtResponseBytes = std::array<uint8_t, 24>;
using ChallengeHashBytes = std::array<uint8_t, 8>;

// A challenge, response or user name of the wrong size.
inline const Error kErrInvalidInput = Error::New("vpncore: invalid MS-CHAPv2 input");

// NtPasswordHash: MD4 of the password (given as UTF-8) in UTF-16 little-endian.
Result<NtHash> NtPasswordHash(std::string_view password_utf8);

// The part of the user name after its last backslash (the whole name without one).
std::string_view StripDomain(std::string_view user_name);

// ChallengeHash: first 8 bytes of SHA-1(peer challenge, authenticator challenge,
// stripped user name). Both challenges must have 16 bytes, the user name 1 to 256.
Result<ChallengeHashBytes> ChallengeHash(std::span<const uint8_t> peer_challenge,
                                         std::span<const uint8_t> authenticator_challenge,
                                         std::string_view user_name);

// Spreads 56 key bits over 8 bytes (7 per byte, high bits) with odd parity in bit 0.
std::array<uint8_t, 8> DesKey(std::span<const uint8_t, 7> key56);

// GenerateNTResponse: the challenge hash encrypted with the three DES keys made from the
// NT hash padded with five zero bytes.
Result<NtResponseBytes> GenerateNTResponse(std::span<const uint8_t> authenticator_challenge,
                                           std::span<const uint8_t> peer_challenge,
                                           std::string_view user_name, const NtHash& nt_hash);

// True only when the NT-Response can be computed, `received` has 24 bytes and all of them
// match; the comparison does not stop at the first difference.
bool VerifyNTResponse(std::span<const uint8_t> authenticator_challenge,
                      std::span<const uint8_t> peer_challenge, std::string_view user_name,
                      const NtHash& nt_hash, std::span<const uint8_t> received);

// GenerateAuthenticatorResponse: "S=" and 40 upper-case hexadecimal digits.
Result<std::string> GenerateAuthenticatorResponse(const NtHash& nt_hash,
                                                  std::span<const uint8_t> nt_response,
                                                  std::span<const uint8_t> peer_challenge,
                                                  std::span<const uint8_t> authenticator_challenge,
                                                  std::string_view user_name);

// Checks a Success message: it must begin with "S=" and 40 hexadecimal digits (either
// case) equal to the authenticator response; whatever follows (" M=...") is not read.
// Compares all 20 bytes.
bool CheckAuthenticatorResponse(std::string_view success_message, const NtHash& nt_hash,
                                std::span<const uint8_t> nt_response,
                                std::span<const uint8_t> peer_challenge,
                                std::span<const uint8_t> authenticator_challenge,
                                std::string_view user_name);

}  // namespace velora::vpncore
