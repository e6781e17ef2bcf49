// SessionDnsState: the short memory of the uplink's DNS servers, the derived local
// upstreams and the session's DNS clean-up.
#include <algorithm>

#include "desktop/dns/dns_sources.h"

namespace velora {
namespace {

// The age test uses `>`, so a reading exactly 30 s old still serves and one of 31 s is dropped.
constexpr auto kSystemDnsCacheLife = std::chrono::seconds(30);

}  // namespace

// A provider set through SetCacheProfileProvider is final: its error is returned as it is, without
// trying `managed`. An empty `managed` has to be caught here because calling an empty
// std::function throws.
Result<PhysicalNetworkProfile> SessionDnsState::systemDNSCacheProfile(const ProfileSource& managed) const {
  if (profileProvider_) return profileProvider_();
  if (!managed) return Error::New("physical network identity unavailable");
  return managed();
}

SystemDnsReading SessionDnsState::cacheOrFallbackSystemDNSForProfile(const std::vector<std::string>& live,
                                                                     const Error& live_err, const Error& profile_err,
                                                                     const PhysicalNetworkProfile& profile,
                                                                     const TunnelLog* log) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  const Clock::time_point now = now_ ? now_() : Clock::now();
  // Comparing the profile with itself makes every equality hold, so this asks only whether the
  // profile names a network at all.
  const bool identifiable = !profile_err && sameDNSCacheNetwork(profile, profile);
  // The remembered reading is dropped before the live one is looked at, so no path below can serve
  // it for another network, after its life has ended or when the clock stands before the time it
  // was stored.
  if (profile_err || !sameDNSCacheNetwork(profile, cacheProfile_) || now < cacheTime_ ||
      now - cacheTime_ > kSystemDnsCacheLife) {
    lastKnown_.clear();
    // A zero time is the mark for "nothing remembered"; cacheProfile_ may keep its old value
    // because the zero time alone blocks reuse.
    cacheTime_ = {};
  }
  // An error counts as a failed reading even when servers came with it. If the cache can't help,
  // the caller gets its own input back with an empty source.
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
  // On an unidentifiable network the time stays at the zero set above, so the list just stored in
  // lastKnown_ is never served later.
  if (identifiable) cacheTime_ = now;
  return {live, "live", {}};
}

void SessionDnsState::setDerivedDNSUpstreams(DnsProxyConfig& section, const std::vector<UpstreamConfig>& derived) {
  // Without this step a second derivation would save the first derived list as the configured one,
  // and the user's servers would be lost at teardown.
  clearDerivedDNSUpstreams(section);
  configuredLocal_ = section.LocalUpstreams;
  configuredCN_ = section.CnUpstreams;
  derived_ = derived;
  section.LocalUpstreams = derived;
  section.CnUpstreams = derived;
}

void SessionDnsState::clearDerivedDNSUpstreams(DnsProxyConfig& section) {
  if (derived_.empty()) return;
  // Each list is compared on its own, so one that was edited since the derivation stays while the
  // other still goes back.
  if (SameUpstreams(section.LocalUpstreams, derived_)) section.LocalUpstreams = configuredLocal_;
  if (SameUpstreams(section.CnUpstreams, derived_)) section.CnUpstreams = configuredCN_;
  derived_.clear();
}

void SessionDnsState::AddResolverExclusions(Config& config) {
  // The addresses come from the section as it stands at this call, so upstreams derived beforehand
  // are the ones excluded.
  AddSessionExclusions(config, getCnUpstreamIPsFromConfig(config.DnsProxyConfig));
}

void SessionDnsState::AddSessionExclusions(Config& config, const std::vector<std::string>& targets) {
  for (const std::string& ip : targets) {
    if (std::find(config.ExcludeRoutes.begin(), config.ExcludeRoutes.end(), ip) != config.ExcludeRoutes.end()) continue;
    config.ExcludeRoutes.push_back(ip);
    exclusions_.push_back(ip);
  }
}

void SessionDnsState::clearSessionDNSSettings(Config& config) {
  // Every copy goes: an entry this session added may have been copied meanwhile, and a
  // later session must start from the user's own list.
  std::erase_if(config.ExcludeRoutes, [this](const std::string& entry) {
    return !entry.empty() && std::find(exclusions_.begin(), exclusions_.end(), entry) != exclusions_.end();
  });
  exclusions_.clear();
  DnsProxyConfig& section = config.DnsProxyConfig;
  clearDerivedDNSUpstreams(section);
  section.physicalBindAddr.clear();
  section.physicalBindIPv6.clear();
  section.physicalDialControl = {};
  section.strictFullTunnel = false;
  section.policyFetchBindAddr.clear();
  section.policyFetchHost.clear();
  section.policyFetchIPs.clear();
}

}  // namespace velora
