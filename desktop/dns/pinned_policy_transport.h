// The strict full tunnel's transport for the remote rules download: it reaches only the
// addresses pinned for the rules host when the physical path was prepared, from the
// physical source, through the adapter's socket control. The system's resolver is
// never asked; a request for any other host (a redirect elsewhere included) fails at
// the dial with "DNS policy dial left the prepared endpoint".
//
// Immutable after construction; any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/foundation/dns_proxy_config.h"
#include "desktop/network/physical/uplink_http_get.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/result.h"

namespace velora {

// A literal address as the strict path accepts it: parsed, not IPv4-mapped, not 0.0.0.0
// or ::.
std::optional<netaddr::IPAddr> usableLiteralAddress(const std::string& text);

class PinnedPolicyTransport {
 public:
  // The transport for `url` on the prepared section ("DNS policies endpoint has no
  // prepared physical route", "DNS policies physical source is invalid").
  static Result<PinnedPolicyTransport> For(const DnsProxyConfig& section, const std::string& url);

  // The pinned addresses for a dial to `host`, checked one by one.
  Result<std::vector<std::string>> Resolve(const std::string& host) const;
  // A socket for `address` from the source of its family, through the socket control.
  Result<int> OpenSocket(int family, int type, const std::string& address) const;
  // Makes `options` dial only through this transport.
  void Install(UplinkGetOptions& options) const;

 private:
  std::string host_;
  std::vector<std::string> ips_;
  std::string source4_;  // policyFetchBindAddr
  std::string source6_;  // physicalBindIPv6
  physicalSocketControl control_;
};

}  // namespace velora
