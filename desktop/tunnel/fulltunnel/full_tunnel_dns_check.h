// The full tunnel's DNS read back from the tunnel adapter: at every grant the adapter
// must still be the one the DNS install journaled for the tunnel (its index, and its
// identity as the DNS backend names it: the adapter GUID on Windows, the resolver file's
// identity on Linux) and show exactly the configured servers, in order, so that a DNS
// change by anyone else ends the connection like a lost route.
//
// Pure over the backend it is given; any thread (the backend's own rules apply).
#pragma once

#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_route_policy.h"
#include "internal/runtime/error.h"

namespace velora {

inline constexpr const char* kFullTunnelDnsChangedText = "advanced full tunnel DNS changed or disappeared";

// `configured` is the configuration's `dns` list (normalised here: IPv4 first,
// duplicates dropped); an empty list is not checked. `journalPath` is the owned-DNS
// journal the activation wrote.
Error verifyAdvancedFullTunnelDNS(AdapterDns& dns, const advancedFullTunnelPolicy& policy,
                                  const std::vector<std::string>& configured, const std::string& journalPath);

}  // namespace velora
