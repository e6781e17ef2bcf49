// The strict full tunnel's DNS physical path of one connection: the local upstreams
// bound to the physical source, the section switched to its strict state, the rules
// host resolved through the uplink's own DNS and its addresses pinned; then the DNS
// routes applied first and proved physical, and the one-shot early rules download
// started while the rest of the routes go in.
//
// Runs on the connection's set-up thread (the section has no lock); only the prefetch
// worker runs elsewhere, on its own copy of the section.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dns/dns_proxy.h"
#include "desktop/dns/dns_sources.h"
#include "desktop/foundation/config.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal_state.h"
#include "internal/runtime/context.h"

namespace velora {

struct AdvancedDnsPathHooks {
  // Looks the rules host up (A and AAAA) through the profile's DNS servers over the
  // physical adapter; null: the stub resolver from the section's physical sources.
  std::function<Result<std::vector<std::string>>(const Ctx& ctx, const std::string& host,
                                                 const PhysicalNetworkProfile& profile, const DnsProxyConfig& section)>
      resolvePolicyHost;
  // The adapter's socket control for an IPv6 source; null: selectedPhysicalSocketControl.
  std::function<Result<physicalSocketControl>(const PhysicalNetworkProfile& profile)> socketControl;
  // The early download's loader; null: the HTTP download.
  RemotePolicyLoader load;
  // Receives a set-up timing stage ("policy_endpoint_routes", "route_apply") and its start.
  std::function<void(std::string_view stage, Clock::time_point start)> timing;
};

using RouteApply = std::function<Error(const Ctx& ctx, const std::vector<windowsRouteIntent>& intents)>;
using RouteList = std::function<Result<std::vector<windowsOwnedRoute>>()>;

class AdvancedDnsPath {
 public:
  // `config` is the connection's configuration (its dns_proxy section is changed);
  // `manager` binds the selected adapter's DNS; `dns` keeps the configured lists aside.
  AdvancedDnsPath(Config& config, NetworkManager& manager, SessionDnsState& dns, AdvancedDnsPathHooks hooks = {});
  ~AdvancedDnsPath();

  // The addresses that must leave through the physical adapter: the local upstreams,
  // then the pinned rules addresses.
  Result<std::vector<std::string>> prepareAdvancedDNSPhysicalPath(const Ctx& ctx, const PhysicalNetworkProfile& profile);

  // Applies `intents`: in the strict state with a rules URL, first the routes the DNS
  // path needs, proved against `list`, then the early download, then the rest.
  Error prepareAdvancedDNSPolicyRoutes(const Ctx& ctx, const std::vector<windowsRouteIntent>& intents,
                                       const std::vector<std::string>& targets, const PhysicalNetworkProfile& profile,
                                       const RouteApply& apply, const RouteList& list);

  Error startAdvancedDNSPolicyPrefetch(const Ctx& ctx);
  // Cancels and awaits the linked early download and unlinks it.
  void cancelAdvancedDNSPolicyPrefetch();

 private:
  Error verifyDnsPlan(const std::vector<std::string>& targets, const PhysicalNetworkProfile& profile) const;
  void timing(std::string_view stage, Clock::time_point start) const;

  Config& config_;
  NetworkManager& manager_;
  SessionDnsState& dns_;
  AdvancedDnsPathHooks hooks_;
};

}  // namespace velora
