// The session's derived local DNS upstreams from the physical network.
#include "desktop/tunnel/session/session_dns_upstreams.h"

#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_binding.h"

namespace velora {

// Runs in three steps: restore the configured upstreams, read the physical network's resolvers,
// then install upstreams derived from them. Problems are logged, not returned, and leave the
// configured list in use.
void refreshDNSProxyLocalUpstreams(Config& config, SessionDnsState& state, const DnsUpstreamSources& sources,
                                   const TunnelLog& log) {
  DnsProxyConfig& section = config.DnsProxyConfig;
  if (!section.Enabled) return;
  // Must come before the comparison below: a list derived by an earlier refresh would differ from
  // the defaults, look like the user's own and block the refresh.
  state.clearDerivedDNSUpstreams(section);
  const std::vector<UpstreamConfig>& configured = EffectiveLocalUpstreams(section);
  if (!configured.empty() && !SameUpstreams(configured, DefaultDnsProxyConfig().LocalUpstreams)) return;

  Result<PhysicalNetworkProfile> detected =
      sources.detect_profile ? sources.detect_profile() : Result<PhysicalNetworkProfile>(Error::New("no uplink detection"));
  // Kept apart from readErr, because a failed detection can still be followed by a successful
  // system DNS read.
  const Error profileErr = detected.ok() ? Error() : detected.error();
  const PhysicalNetworkProfile profile = detected.ok() ? *detected : PhysicalNetworkProfile{};
  // With neither system read function set, both stay empty, which means no servers rather than a
  // failure.
  std::vector<std::string> resolvers;
  Error readErr;
  // A chosen interface accepts resolvers from its profile only; when detection fails, the error is
  // kept and no system-wide read replaces it.
  if (!config.PhysicalInterface.empty()) {
    if (profileErr) readErr = profileErr;
    else resolvers = selectedResolverAddresses(profile.DNSServers, profile);
  } else if (!profileErr && !sources.injected_system_dns) {
    resolvers = NetworkManager::filterRestorableDNSServers(profile.DNSServers);
  } else if (const auto& read = sources.injected_system_dns ? sources.injected_system_dns : sources.live_system_dns) {
    auto live = read();
    if (live.ok()) resolvers = *live;
    else readErr = live.error();
  }
  if (!readErr && resolvers.empty() && config.PhysicalInterface.empty() && profileErr) {
    log.Raw(TunnelLogLevel::kDebug, "NET", "Skipping DHCP DNS reacquire because current profile detection failed: %v",
            profileErr);
  }
  // Gets the outcome of the reading, good or bad, and may answer from the cache, which the source
  // field reports.
  SystemDnsReading reading = state.cacheOrFallbackSystemDNSForProfile(resolvers, readErr, profileErr, profile, &log);
  if (reading.err || reading.servers.empty()) {
    state.clearDerivedDNSUpstreams(section);
    if (reading.err) log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_failed", reading.err);
    else log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_no_usable_servers");
    return;
  }
  const std::vector<UpstreamConfig> derived = derivedDNSUpstreamsFrom(reading.servers);
  if (derived.empty()) {
    // Nothing derived is in the section at this point, so the configured upstreams stay active.
    log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_no_usable_upstreams", GoList(reading.servers));
    return;
  }
  state.setDerivedDNSUpstreams(section, derived);
  log.Key(TunnelLogLevel::kDebug, "NET", "client.dns_local_upstreams_refreshed",
          log.Text(reading.source == "cached" ? "client.dns_source_cached" : "client.dns_source_live"), GoList(reading.servers));
}

}  // namespace velora
