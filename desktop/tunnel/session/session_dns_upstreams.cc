// The session's derived local DNS upstreams and the short memory of the system DNS.
#include <algorithm>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/tunnel/session/session_dns.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

constexpr auto kSystemDnsCacheLife = std::chrono::seconds(30);

bool SameUpstreams(const std::vector<UpstreamConfig>& a, const std::vector<UpstreamConfig>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.ServerName == y.ServerName && x.BootstrapAddress == y.BootstrapAddress && x.Addr == y.Addr &&
                  x.Proto == y.Proto && x.Weight == y.Weight && x.BindAddr == y.BindAddr;
         });
}

bool Identifiable(const PhysicalNetworkProfile& p) {
  if (p.ServiceName.empty() || p.InterfaceName.empty()) return false;
  if (!p.Router.empty()) {
    auto r = ParseIP(p.Router);
    return r && r->is4 && !r->IsUnspecified();
  }
  auto a = ParseIP(p.IPv6Address);
  auto r = ParseIP(p.IPv6Router);
  return a && !a->is4 && !a->Is4In6() && IsGlobalUnicast(*a) && r && !r->is4 && !r->Is4In6() &&
         (IsGlobalUnicast(*r) || IsLinkLocalUnicast(*r));
}

// filterRestorableDNSServers: trimmed, parsable, not loopback, first occurrence only.
std::vector<std::string> RestorableServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& raw : servers) {
    std::string text(TrimSpace(raw));
    auto ip = ParseIP(text);
    if (text.empty() || !ip || IsLoopback(*ip)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace

bool sameDNSCacheNetwork(const PhysicalNetworkProfile& a, const PhysicalNetworkProfile& b) {
  return Identifiable(a) && a.ServiceName == b.ServiceName && a.InterfaceName == b.InterfaceName &&
         a.InterfaceIndex == b.InterfaceIndex && a.InterfaceGUID == b.InterfaceGUID && a.Router == b.Router &&
         a.SSID == b.SSID && a.IPAddress == b.IPAddress && a.SubnetMask == b.SubnetMask &&
         a.IPv6Router == b.IPv6Router && a.IPv6Address == b.IPv6Address;
}

std::vector<UpstreamConfig> derivedDNSUpstreamsFrom(const std::vector<std::string>& resolvers) {
  std::vector<UpstreamConfig> out;
  for (size_t i = 0; i < resolvers.size(); ++i) {
    auto ip = ParseIP(TrimSpace(resolvers[i]));
    if (!ip || IsLoopback(*ip)) continue;
    const std::string text = FormatIP(*ip);
    const std::string addr = (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":53";
    if (std::any_of(out.begin(), out.end(), [&](const UpstreamConfig& u) { return u.Addr == addr; })) continue;
    UpstreamConfig u;
    u.Addr = addr;
    u.Proto = "udp";
    u.Weight = std::max<int64_t>(1, 20 - static_cast<int64_t>(i));
    out.push_back(std::move(u));
  }
  return out;
}

SystemDnsReading SessionDnsState::cacheOrFallbackSystemDNSForProfile(const std::vector<std::string>& live,
                                                                     const Error& live_err, const Error& profile_err,
                                                                     const PhysicalNetworkProfile& profile,
                                                                     const TunnelLog* log) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  const Clock::time_point now = now_ ? now_() : Clock::now();
  const bool identifiable = !profile_err && sameDNSCacheNetwork(profile, profile);
  if (profile_err || !sameDNSCacheNetwork(profile, cacheProfile_) || now < cacheTime_ ||
      now - cacheTime_ > kSystemDnsCacheLife) {
    lastKnown_.clear();
    cacheTime_ = {};
  }
  if (live_err || live.empty()) {
    if (!identifiable || cacheTime_ == Clock::time_point{} || lastKnown_.empty()) return {live, "", live_err};
    if (log) {
      log->Key(TunnelLogLevel::kDebug, "NET",
               live_err ? "network.current_system_dns_failed_using_cache" : "network.current_system_dns_empty_using_cache",
               GoList(lastKnown_));
    }
    return {lastKnown_, "cached", {}};
  }
  lastKnown_ = live;
  cacheProfile_ = profile;
  if (identifiable) cacheTime_ = now;
  return {live, "live", {}};
}

void SessionDnsState::setDerivedDNSUpstreams(DnsProxyConfig& section, const std::vector<UpstreamConfig>& derived) {
  clearDerivedDNSUpstreams(section);
  configuredLocal_ = section.LocalUpstreams;
  configuredCN_ = section.CnUpstreams;
  derived_ = derived;
  section.LocalUpstreams = derived;
  section.CnUpstreams = derived;
}

void SessionDnsState::clearDerivedDNSUpstreams(DnsProxyConfig& section) {
  if (derived_.empty()) return;
  if (SameUpstreams(section.LocalUpstreams, derived_)) section.LocalUpstreams = configuredLocal_;
  if (SameUpstreams(section.CnUpstreams, derived_)) section.CnUpstreams = configuredCN_;
  derived_.clear();
}

void refreshDNSProxyLocalUpstreams(Config& config, SessionDnsState& state, const DnsUpstreamSources& sources,
                                   const TunnelLog& log) {
  DnsProxyConfig& section = config.DnsProxyConfig;
  if (!section.Enabled) return;
  state.clearDerivedDNSUpstreams(section);
  const std::vector<UpstreamConfig>& configured = EffectiveLocalUpstreams(section);
  if (!configured.empty() && !SameUpstreams(configured, DefaultDnsProxyConfig().LocalUpstreams)) return;

  Result<PhysicalNetworkProfile> detected =
      sources.detect_profile ? sources.detect_profile() : Result<PhysicalNetworkProfile>(Error::New("no uplink detection"));
  const Error profileErr = detected.ok() ? Error() : detected.error();
  const PhysicalNetworkProfile profile = detected.ok() ? *detected : PhysicalNetworkProfile{};
  std::vector<std::string> resolvers;
  Error readErr;
  if (!config.PhysicalInterface.empty()) {
    if (profileErr) readErr = profileErr;
    else resolvers = selectedResolverAddresses(profile.DNSServers, profile);
  } else if (!profileErr && !sources.injected_system_dns) {
    resolvers = RestorableServers(profile.DNSServers);
  } else if (const auto& read = sources.injected_system_dns ? sources.injected_system_dns : sources.live_system_dns) {
    auto live = read();
    if (live.ok()) resolvers = *live;
    else readErr = live.error();
  }
  if (!readErr && resolvers.empty() && config.PhysicalInterface.empty() && profileErr) {
    log.Raw(TunnelLogLevel::kDebug, "NET", "Skipping DHCP DNS reacquire because current profile detection failed: %v",
            profileErr);
  }
  SystemDnsReading reading = state.cacheOrFallbackSystemDNSForProfile(resolvers, readErr, profileErr, profile, &log);
  if (reading.err || reading.servers.empty()) {
    state.clearDerivedDNSUpstreams(section);
    if (reading.err) log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_failed", reading.err);
    else log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_no_usable_servers");
    return;
  }
  const std::vector<UpstreamConfig> derived = derivedDNSUpstreamsFrom(reading.servers);
  if (derived.empty()) {
    log.Key(TunnelLogLevel::kWarn, "NET", "client.current_system_dns_no_usable_upstreams", GoList(reading.servers));
    return;
  }
  state.setDerivedDNSUpstreams(section, derived);
  log.Key(TunnelLogLevel::kInfo, "NET", "client.dns_local_upstreams_refreshed",
          log.Text(reading.source == "cached" ? "client.dns_source_cached" : "client.dns_source_live"), GoList(reading.servers));
}

}  // namespace velora
