// The DNS proxy's side of the strict full tunnel: the check that the local group is
// bound to the prepared physical source and the remote group to the tunnel, with no
// address serving both; and the remote rules that must be loaded before the proxy
// serves (the early download's result, claimed once, or one download over the pinned
// transport).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/dns/dns_proxy.h"
#include "desktop/foundation/dns_proxy_config.h"
#include "internal/runtime/error.h"

namespace velora {

// The binding check on its own ("advanced local DNS is not bound to the prepared
// physical source", "advanced local and remote DNS addresses overlap", ...).
Error validateAdvancedBindings(const DnsProxyConfig& section, const std::string& vpnBindAddr,
                               const std::string& vpnBindIPv6);

// The proxy's strict path over `load` (the rules download used when no early download
// is linked).
std::shared_ptr<StrictDnsPath> NewPreparedStrictDnsPath(RemotePolicyLoader load);

}  // namespace velora
