/*
 * Picks the source by the address family of the upstream's bootstrap address or, without one, of
 * its endpoint's host, falling back to the primary source.
 */
#include "desktop/network/physical/upstream_bind_source.h"

#include "desktop/network/physical/ip_text.h"
#include "internal/dnspolicy/endpoint.h"

namespace velora {

std::string BindSource(const std::string& primary, const std::string& ipv6, const UpstreamConfig& upstream) {
  if (ipv6.empty()) return primary;
  std::string host = upstream.BootstrapAddress;
  if (host.empty()) {
    auto endpoint = dnspolicy::Endpoint(upstream);
    if (!endpoint.ok()) return primary;
    host = endpoint->host;
  }
  // A host name does not parse and keeps the primary source, as does an IPv4-mapped address such
  // as ::ffff:192.0.2.1.
  auto addr = ParseIP(host);
  return addr && !addr->is4 && !addr->Is4In6() ? ipv6 : primary;
}

}  // namespace velora
