// The LAN gateway sections of the client configuration: `gateway` (with its optional
// `pairing` sub-section) and the optional `lan_pair_visitor` section. Plain data; the
// gateway code owns their normalisation and checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// One destination that the service modes may reach.
struct GatewayServiceGrant {
  std::string Address;   // "address": one unicast IP address
  std::string Protocol;  // "protocol": "tcp" or "udp"
  int64_t Port = 0;      // "port": 1..65535

  friend bool operator==(const GatewayServiceGrant&, const GatewayServiceGrant&) = default;
};

// The "pairing" settings inside the gateway section (paired_services mode).
struct GatewayPairingConfig {
  uint16_t Port = 0;                           // "port"
  std::vector<std::string> VisitorPublicKeys;  // "visitor_public_keys", omitted when empty

  friend bool operator==(const GatewayPairingConfig&, const GatewayPairingConfig&) = default;
};

struct GatewayConfig {
  bool Enabled = false;                              // "enabled"
  std::string ID;                                    // "id"
  std::string Mode;                                  // "mode"
  std::string LANInterface;                          // "lan_interface"
  std::vector<std::string> PublishedCIDRs;           // "published_cidrs"
  std::vector<std::string> AllowedSources;           // "allowed_sources"
  std::vector<GatewayServiceGrant> ServiceGrants;    // "service_grants", omitted when empty
  std::optional<GatewayPairingConfig> Pairing;       // "pairing", omitted when absent
  std::string StateFile;                             // "state_file"
  bool ManageForwarding = false;                     // "manage_forwarding"
  std::string ControlURL;                            // "control_url", omitted when empty
  std::map<std::string, std::string> HealthProbes;   // "health_probes", omitted when empty

  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

// One loopback forward of the LAN-pair visitor.
struct LANPairForward {
  std::string Protocol;    // "protocol": "tcp" or "udp"
  uint16_t LocalPort = 0;  // "local_port"
  std::string Target;      // "target": "address:port" behind the paired gateway

  friend bool operator==(const LANPairForward&, const LANPairForward&) = default;
};

struct LANPairVisitorConfig {
  bool Enabled = false;                 // "enabled"
  std::string GatewayEndpoint;          // "gateway_endpoint"
  std::string GatewayPublicKey;         // "gateway_public_key"
  std::vector<LANPairForward> Forwards; // "forwards"

  friend bool operator==(const LANPairVisitorConfig&, const LANPairVisitorConfig&) = default;
};

}  // namespace velora
