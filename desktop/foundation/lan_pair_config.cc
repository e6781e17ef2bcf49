/*
 * Turns the key and endpoint texts of the LAN pairing settings into values and checks the gateway
 * and visitor sections that contain them. Both parsers format the decoded value again and accept
 * only an identical text, so every key has a single accepted spelling and the visitor-key check
 * can find duplicates by comparing strings. The validators call these parsers, stop at the first
 * broken rule and return an empty Error on success.
 */
#include "desktop/foundation/lan_pair_config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/lanpair/target.h"
#include "internal/netaddr/host_port.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

const Error kErrPublicKeyText = Error::New("pairing requires a standard base64 Ed25519 public key");
const Error kErrEndpointText = Error::New("pairing requires a canonical unicast IP address and port");

}  // namespace

std::string formatLANPairPublicKey(const lanpair::PublicKey& key) {
  // 32 bytes make 11 groups of 4 characters, hence 44. EVP_EncodeBlock also writes a terminating
  // zero, which lands on the string's own terminator.
  std::string out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(), static_cast<int>(key.size()));
  return out;
}

Result<lanpair::PublicKey> parseLANPairPublicKey(std::string_view text) {
  if (text.size() != 44) return kErrPublicKeyText;
  unsigned char decoded[33];
  // EVP_DecodeBlock counts the padding as data, so 44 characters give 33 bytes, not 32; the last
  // byte is dropped below.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return kErrPublicKeyText;
  lanpair::PublicKey key{};
  std::copy(decoded, decoded + 32, key.begin());
  // Encoding again must give the text: one alphabet, the padding, no stray bits.
  if (formatLANPairPublicKey(key) != text || !lanpair::ValidPublicKey(key)) return kErrPublicKeyText;
  return key;
}

Result<LANPairEndpoint> parseLANPairEndpoint(std::string_view text) {
  auto split = netaddr::SplitHostPort(text);
  if (!split) return kErrEndpointText;
  std::optional<uint16_t> port = netaddr::ParsePort(split->port);
  std::optional<netaddr::IPAddr> address = netaddr::ParseIPAddr(split->host);
  if (!address || !port) return kErrEndpointText;
  LANPairEndpoint out{*address, *port};
  // CheckTarget returns an error, so a true value here means refusal.
  if (lanpair::CheckTarget(out.Address, out.Port)) return kErrEndpointText;
  if (lanpair::FormatEndpoint(out.Address, out.Port) != text) return kErrEndpointText;
  return out;
}

Error validatePairing(const GatewayConfig& gateway) {
  if (gateway.Mode != "paired_services") {
    if (gateway.Pairing) return Error::New("gateway.pairing requires gateway.mode=paired_services");
    return {};
  }
  if (!gateway.Pairing || gateway.Pairing->Port == 0) {
    return Error::New("paired gateway requires a local listener port from 1 to 65535");
  }
  if (gateway.ManageForwarding) return Error::New("paired gateway requires manage_forwarding=false");
  // Only an enabled gateway needs the control URL; the other pairing rules hold for a disabled one
  // too.
  if (gateway.Enabled && gateway.ControlURL.empty()) return Error::New("paired gateway requires a managed gateway control_url");
  const std::vector<std::string>& keys = gateway.Pairing->VisitorPublicKeys;
  if (keys.size() > kLANPairMaxVisitorKeys) {
    return Errorf("paired gateway supports up to %d visitor public keys", kLANPairMaxVisitorKeys);
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    if (Result<lanpair::PublicKey> key = parseLANPairPublicKey(keys[i]); !key.ok()) {
      return Errorf("visitor public key %d: %w", number, key.error());
    }
    // Entry numbers in messages start at 1, so a repeat of the first key in second place is
    // reported as key 2.
    if (!seen.insert(keys[i]).second) return Errorf("visitor public key %d duplicates an earlier key", number);
  }
  return {};
}

Error validateLANPairVisitorConfig(const LANPairVisitorConfig& section) {
  // A disabled section passes whatever its other fields contain.
  if (!section.Enabled) return {};
  if (Result<LANPairEndpoint> endpoint = parseLANPairEndpoint(section.GatewayEndpoint); !endpoint.ok()) {
    return Errorf("gateway_endpoint: %w", endpoint.error());
  }
  if (Result<lanpair::PublicKey> key = parseLANPairPublicKey(section.GatewayPublicKey); !key.ok()) {
    return Errorf("gateway_public_key: %w", key.error());
  }
  if (section.Forwards.empty() || section.Forwards.size() > kLANPairMaxForwards) {
    return Errorf("paired visitor requires 1 to %d local forwards", kLANPairMaxForwards);
  }
  // The protocol is part of the entry, so tcp 8080 and udp 8080 can coexist while a second tcp
  // 8080 is refused.
  std::set<std::pair<std::string, uint16_t>> bindings;
  for (size_t i = 0; i < section.Forwards.size(); ++i) {
    const LANPairForward& forward = section.Forwards[i];
    const int number = static_cast<int>(i + 1);
    if ((forward.Protocol != "tcp" && forward.Protocol != "udp") || forward.LocalPort == 0) {
      return Errorf("local forward %d requires tcp or udp and a local port from 1 to 65535", number);
    }
    if (Result<LANPairEndpoint> target = parseLANPairEndpoint(forward.Target); !target.ok()) {
      return Errorf("local forward %d target: %w", number, target.error());
    }
    if (!bindings.emplace(forward.Protocol, forward.LocalPort).second) {
      return Errorf("local forward %d duplicates an earlier protocol and local port", number);
    }
  }
  return {};
}

}  // namespace velora
