// The DNS choices of one connection: which servers the tunnel uses, which resolver
// addresses must stay off the tunnel, and taking the session's changes back.
//
// Pure functions plus SessionDnsState, which remembers what a set-up added to the
// configuration so the teardown removes exactly that. SessionDnsState is not locked: the
// set-up worker and the teardown, which never overlap (the set-up lock), are its callers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desktop/dns/dns_upstream_ip.h"
#include "desktop/foundation/config.h"

namespace velora {

struct VpnDnsChoice {
  std::vector<std::string> servers;
  std::string source;  // "configured override", "server PPP", "configured fallback", "default fallback"
};

// With `override_server_dns` and a configured list, that list; else the PPP servers that
// are global unicast addresses (in order, no duplicates); else the configured list; else
// the default configuration's list.
VpnDnsChoice selectVPNDNSServers(const std::vector<std::string>& configured, bool override_server_dns,
                                 const std::vector<std::string>& ppp_dns);

class SessionDnsState {
 public:
  // Adds the local resolvers' addresses that `config.ExcludeRoutes` lacks (exact text)
  // to it and remembers them.
  void AddResolverExclusions(Config& config);
  // Removes exactly the remembered entries from `config.ExcludeRoutes`, forgets them and
  // clears the session-only values of the `dns_proxy` section.
  void clearSessionDNSSettings(Config& config);
  const std::vector<std::string>& sessionRouteExclusions() const { return exclusions_; }

 private:
  std::vector<std::string> exclusions_;
};

}  // namespace velora
