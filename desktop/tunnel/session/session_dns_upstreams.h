// The DNS proxy's local upstreams of one connection, from the physical network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/dns/dns_sources.h"
#include "desktop/foundation/config.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/result.h"

namespace velora {

// The DNS proxy's local upstreams from the physical network for this session (when the
// proxy is on and the user kept the default local upstreams): the uplink's resolvers, the
// 30 s cache when a reading fails, logged and never failing.
struct DnsUpstreamSources {
  std::function<Result<PhysicalNetworkProfile>()> detect_profile;
  // The system DNS read used when the uplink's own servers cannot be: a replacement
  // (tests, and then always used) or the live read.
  std::function<Result<std::vector<std::string>>()> injected_system_dns;
  std::function<Result<std::vector<std::string>>()> live_system_dns;
};
void refreshDNSProxyLocalUpstreams(Config& config, SessionDnsState& state, const DnsUpstreamSources& sources,
                                   const TunnelLog& log);

}  // namespace velora
