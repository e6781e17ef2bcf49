// The LAN-pairing settings of the configuration: the public key and endpoint texts, the
// "pairing" settings of a paired gateway and the "lan_pair_visitor" section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/foundation/gateway_config.h"
#include "internal/netaddr/ip_address.h"
#include "internal/lanpair/keys.h"
#include "internal/runtime/result.h"

namespace velora {

// Most visitor keys of a gateway and most forwards of a visitor.
inline constexpr size_t kLANPairMaxVisitorKeys = 64;
inline constexpr size_t kLANPairMaxForwards = 64;

struct LANPairEndpoint {
  netaddr::IPAddr Address;
  uint16_t Port = 0;
};

// The 44-character standard base64 form of a valid Ed25519 public key, the only form.
Result<lanpair::PublicKey> parseLANPairPublicKey(std::string_view text);
std::string formatLANPairPublicKey(const lanpair::PublicKey& key);

// Canonical "address:port" ("[v6]:port") of a gateway unicast address, port not 0.
Result<LANPairEndpoint> parseLANPairEndpoint(std::string_view text);

// The "pairing" rules of a normalised gateway section (after its service-grant mode check).
Error validatePairing(const GatewayConfig& gateway);

// The "lan_pair_visitor" section, when present and enabled.
Error validateLANPairVisitorConfig(const LANPairVisitorConfig& section);

}  // namespace velora
