// Where a connection's DNS servers come from: which servers the tunnel announces, the
// short memory of the uplink's own servers, the proxy's local upstreams derived from the
// uplink, and taking the session's DNS changes back.
//
// Pure functions plus SessionDnsState, which remembers what a set-up added to the
// configuration so the teardown removes exactly that. Only its cache is locked: the
// set-up worker and the teardown, which never overlap (the set-up lock), are the callers
// of the rest.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/dns/dns_upstream_ip.h"
#include "desktop/foundation/config.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/result.h"

namespace velora {

// A list as Go's %v prints it: "[a b c]".
std::string GoList(const std::vector<std::string>& items);

struct VpnDnsChoice {
  std::vector<std::string> servers;
  std::string source;  // "configured override", "server PPP", "configured fallback", "default fallback"
};

// With `override_server_dns` and a configured list, that list; else the PPP servers that
// are global unicast addresses (in order, no duplicates); else the configured list; else
// the default configuration's list.
VpnDnsChoice selectVPNDNSServers(const std::vector<std::string>& configured, bool override_server_dns,
                                 const std::vector<std::string>& ppp_dns);

// A is identifiable (names, and an IPv4 router or a global IPv6 address with its router)
// and B describes the same network (identity, routers and addresses; not modes, servers or
// time).
bool sameDNSCacheNetwork(const PhysicalNetworkProfile& a, const PhysicalNetworkProfile& b);

// Same length, same records in the same order (every field).
bool SameUpstreams(const std::vector<UpstreamConfig>& a, const std::vector<UpstreamConfig>& b);

// Upstreams from resolver addresses: "ip:53" ("[v6]:53"), udp, weight 20 minus the
// position (at least 1); non-addresses, loopback and duplicates skipped, keeping positions.
std::vector<UpstreamConfig> derivedDNSUpstreamsFrom(const std::vector<std::string>& resolvers);

struct SystemDnsReading {
  std::vector<std::string> servers;
  std::string source;  // "live", "cached" or "" (nothing usable)
  Error err;
};

class SessionDnsState {
 public:
  using ProfileSource = std::function<Result<PhysicalNetworkProfile>()>;

  // The profile that keys the cache: the replacement source when one is set, else
  // `managed` (the uplink's managed profile); without either, an empty profile and
  // "physical network identity unavailable".
  Result<PhysicalNetworkProfile> systemDNSCacheProfile(const ProfileSource& managed) const;
  // The live system DNS, or within 30 s after a live reading on the same identifiable
  // network, that reading when the live one failed or was empty. Thread-safe.
  SystemDnsReading cacheOrFallbackSystemDNSForProfile(const std::vector<std::string>& live, const Error& live_err,
                                                      const Error& profile_err, const PhysicalNetworkProfile& profile,
                                                      const TunnelLog* log = nullptr);
  // Replacements for the cache's profile source and clock (tests; the programs set none).
  void SetCacheProfileProvider(ProfileSource provider) { profileProvider_ = std::move(provider); }
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // Replaces both local lists of the section with `derived`, keeping the configured ones
  // aside (an earlier derivation is put back first).
  void setDerivedDNSUpstreams(DnsProxyConfig& section, const std::vector<UpstreamConfig>& derived);
  // Puts the configured lists back where the section still holds the derived list.
  void clearDerivedDNSUpstreams(DnsProxyConfig& section);
  const std::vector<UpstreamConfig>& derivedDNSUpstreams() const { return derived_; }

  // Adds the local resolvers' addresses that `config.ExcludeRoutes` lacks (exact text)
  // to it and remembers them.
  void AddResolverExclusions(Config& config);
  // Adds the `targets` that `config.ExcludeRoutes` lacks (exact text) to it and remembers
  // them, so that clearSessionDNSSettings takes them out again.
  void AddSessionExclusions(Config& config, const std::vector<std::string>& targets);
  // Removes exactly the remembered entries from `config.ExcludeRoutes`, forgets them, puts
  // the configured local upstreams back and clears the session-only values of the
  // `dns_proxy` section.
  void clearSessionDNSSettings(Config& config);
  const std::vector<std::string>& sessionRouteExclusions() const { return exclusions_; }

 private:
  std::vector<std::string> exclusions_;
  std::vector<UpstreamConfig> derived_, configuredLocal_, configuredCN_;
  std::mutex cacheMu_;
  PhysicalNetworkProfile cacheProfile_;
  Clock::time_point cacheTime_{};
  std::vector<std::string> lastKnown_;
  ProfileSource profileProvider_;
  std::function<Clock::time_point()> now_;
};

}  // namespace velora
