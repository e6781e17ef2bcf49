// Test support: the worked MS-CHAPv2 exchange of RFC 2759 section 9.2, shared by the
// authentication tests and the key derivation tests (RFC 3079 uses the same exchange).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/vpncore/mschapv2.h"
#include "internal/vpncore/hex_test_util.h"

namespace velora::vpncore::testing {

inline const std::string kUser = "User";
inline const std::string kPassword = "clientPass";
inline const std::vector<uint8_t> kAuthChallenge = Hex("5B5D7C7D7B3F2F3E3C2C602132262628");
inline const std::vector<uint8_t> kPeerChallenge = Hex("21402324255E262A28295F2B3A337C7E");
inline const NtHash kNtHash = HexArray<16>("44EBBA8D5312B8D611474411F56989AE");
inline const std::vector<uint8_t> kNtResponse = Hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
inline const std::string kAuthenticatorResponse = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

}  // namespace velora::vpncore::testing
