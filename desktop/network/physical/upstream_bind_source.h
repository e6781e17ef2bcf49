// The source address a DNS upstream's sockets are bound to. The upstream pool of the DNS
// engine owns this rule; until it carries it, the uplink binding asks here.
#pragma once

#include <string>

#include "desktop/foundation/dns_proxy_config.h"

namespace velora {

// The IPv6 source when the upstream is reached at an IPv6 address and one is given,
// else the primary source.
std::string BindSource(const std::string& primary, const std::string& ipv6, const UpstreamConfig& upstream);

}  // namespace velora
