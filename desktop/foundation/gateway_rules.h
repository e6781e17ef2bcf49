// The rules of the `gateway` section: its defaults, the section check every
// configuration load runs, the stricter check of a concrete start request, the
// address rules the whole gateway shares (gateway unicast addresses, gateway prefixes,
// service grants, probe targets) and the device identity rule of control-service calls.
//
// Pure functions of their arguments (the default state file alone reads the user's
// configuration folder); any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/foundation/gateway_config.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct Config;

inline constexpr int kGatewayMaxServiceGrants = 64;
inline constexpr int kGatewayMaxSourceDestinationPairs = 64;

// IPv4: global unicast with a first octet of 1..223, outside 127/8, 169.254/16 and
// 224/4. IPv6: not IPv4-mapped, no zone, inside fc00::/7 or 2000::/3.
bool gatewayServiceUnicast(const netaddr::IPAddr& address);

// Canonical unicast prefixes, none reserved, none overlapping an earlier one; in input
// order.
Result<std::vector<netaddr::IPPrefix>> gatewayPrefixes(const std::vector<std::string>& cidrs);

bool gatewayPrefixContains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& address);
bool gatewayPrefixesOverlap(const netaddr::IPPrefix& a, const netaddr::IPPrefix& b);
// The prefix in its canonical "address/bits" text.
std::string gatewayPrefixText(const netaddr::IPPrefix& prefix);

// A letter or digit, then up to 255 letters, digits, '_', '.', ' ', '(', ')', '{', '}'
// or '-'. Letters and digits beyond ASCII are every code point that is not a control,
// space, punctuation or symbol block character.
bool gatewayInterfaceNameValid(std::string_view name);

// The journal a gateway with this id keeps by default:
// <state folder "gateway">/<id>.json.
std::string defaultGatewayStateFile(const std::string& id);

// A copy with "default" id, "nat" mode and the default state file filled in.
GatewayConfig normalizedGatewayConfig(const GatewayConfig& section);
// Whether the section as written names a gateway at all (enabled, an id or a state
// file; defaults do not count).
bool gatewaySectionConfigured(const GatewayConfig& section);

// One granted service: address, port and IP protocol (6 TCP, 17 UDP).
struct GatewayServiceEndpoint {
  netaddr::IPAddr address;
  uint16_t port = 0;
  uint8_t protocol = 0;
};

// At most 64 grants, each one unicast address, a port from 1 to 65535, "tcp" or "udp"
// exactly, no duplicates; the messages number the grants from 1.
Result<std::vector<GatewayServiceEndpoint>> gatewayServiceEndpoints(const std::vector<GatewayServiceGrant>& grants);

// The section check, run on the normalized copy of `section`.
Error validateGatewayConfig(const GatewayConfig& section);

// What a gateway is started with; the journal keeps it as "spec".
struct gatewaySpec {
  GatewayConfig config;  // normalized
  std::string platform;  // "linux", "darwin" or "windows"
  std::string tun;
  std::string vpn_ip;
  std::string vpn_ipv6;  // "" when the tunnel has none

  friend bool operator==(const gatewaySpec&, const gatewaySpec&) = default;
};

// The section check and then the rules of a start on the given platform and tunnel.
Error validateGatewaySpec(const gatewaySpec& spec);

// A literal unicast "address:port" ("[v6]:port") in canonical form inside its published
// CIDR.
Result<std::pair<netaddr::IPAddr, uint16_t>> validateGatewayProbeTarget(std::string_view cidr, std::string_view target);

// <control URL>/api/v1/devices/gateway-routes: HTTPS, or plain HTTP to a loopback host
// only; no user information, query or fragment.
Result<std::string> gatewayReportEndpoint(std::string_view control_url);
// The sibling endpoint <control URL>/api/v1/devices/<leaf> under the same rule.
Result<std::string> controlServiceEndpoint(std::string_view control_url, std::string_view leaf);

// The registered-device rule of calls to the control service.
Error validateGatewayIdentity(const Config* config);

}  // namespace velora
