// The literal IP address of one configured upstream DNS server, for route planning and
// for the binding checks of the proxy.
//
// Stateless; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "desktop/foundation/dns_proxy_config.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/result.h"

namespace velora {

inline const Error kErrInvalidDohUpstream = Error::New("invalid DNS over HTTPS upstream");
inline const Error kErrUpstreamNeedsHostPort = Error::New("DNS upstream requires an IP address and port");
inline const Error kErrUpstreamNeedsIP = Error::New("advanced DNS upstream requires an explicit IP address");

// For DoH the host of the https URL (no user information allowed), otherwise the host
// of "host:port" (port required); the bootstrap address, when set, stands in for that
// host. It must be a literal address that is neither IPv4-mapped, multicast nor
// unspecified. An IPv6 zone written after "%" is kept. A proto that names no transport
// fails with dnspolicy::kErrUnsupportedDnsTransport ("" means udp).
Result<netaddr::IPAddr> dnsUpstreamIP(const UpstreamConfig& upstream);

// The addresses (zone dropped, first-seen order, no duplicates) of the effective local
// upstreams whose dnsUpstreamIP succeeds; the others are skipped.
std::vector<std::string> getCnUpstreamIPsFromConfig(const DnsProxyConfig& section);

}  // namespace velora
