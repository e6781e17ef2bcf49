// Key derivation from an MS-CHAPv2 exchange (RFC 3079): the master key, the asymmetric
// start keys of each direction, and the SSTP higher-layer authentication key (HLAK)
// that the crypto binding is keyed with.
//
// Pure functions; any thread. Temporaries are wiped; callers wipe what they receive
// (see Wipe in secure_bytes.h) once it is no longer needed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/runtime/result.h"
#include "internal/vpncore/mschapv2.h"

namespace velora::vpncore {

using MasterKeyBytes = std::array<uint8_t, 16>;
using StartKey = std::array<uint8_t, 16>;
using HlakBytes = std::array<uint8_t, 32>;

// Which of RFC 3079's two direction constants a start key is derived with.
enum class KeyDirection {
  kClientSendServerReceive,  // Magic2
  kClientReceiveServerSend,  // Magic3
};

// GetMasterKey: first 16 bytes of SHA-1(MD4(NT hash), NT-Response, Magic1).
// The NT-Response must have 24 bytes.
Result<MasterKeyBytes> MasterKey(const NtHash& nt_hash, std::span<const uint8_t> nt_response);

// GetAsymmetricStartKey with a key length of 16 bytes.
Result<StartKey> AsymmetricStartKey(const MasterKeyBytes& master_key, KeyDirection direction);

struct StartKeys {
  StartKey send{};
  StartKey receive{};
  void Wipe();
};
// The send and receive start keys of one end of the link.
Result<StartKeys> SessionStartKeys(const MasterKeyBytes& master_key, bool is_server);

// HLAK = client send key (Magic2) followed by client receive key (Magic3); the same 32
// bytes on both ends of the link.
Result<HlakBytes> HigherLayerKey(const MasterKeyBytes& master_key);
// The HLAK straight from the exchange: MasterKey then HigherLayerKey.
Result<HlakBytes> HLAK(const NtHash& nt_hash, std::span<const uint8_t> nt_response);

}  // namespace velora::vpncore
