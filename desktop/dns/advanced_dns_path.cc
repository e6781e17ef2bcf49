/*
 * Prepares advanced DNS to run over the physical adapter while the tunnel takes the other traffic.
 * prepareAdvancedDNSPhysicalPath fixes the resolvers, their source addresses and the policy host's
 * addresses in the shared config section, and returns the addresses that need physical routes.
 * prepareAdvancedDNSPolicyRoutes must follow with those targets: it checks them against the
 * section, applies and verifies the endpoint routes, starts the policy download and then applies
 * the remaining routes. The running prefetch lives in the section; a new preparation, a failure or
 * the destructor cancels and joins it.
 */
#include "desktop/dns/advanced_dns_path.h"

#include <algorithm>
#include <optional>

#include "desktop/dns/dns_physical_route_proof.h"
#include "desktop/dns/dns_policy_prefetch.h"
#include "desktop/dns/dns_upstream_ip.h"
#include "desktop/dns/pinned_policy_transport.h"
#include "desktop/dns/remote_policy_download.h"
#include "desktop/dns/remote_policy_url.h"
#include "desktop/foundation/config_section_checks.h"
#include "desktop/network/ipv6routes/ipv6_route_targets.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_dialer.h"
#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/upstream_pool.h"
#include "internal/netio/dns_stub.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr auto kPolicyLookupLimit = std::chrono::seconds(10);
constexpr auto kResolverConnectLimit = std::chrono::seconds(3);

// The rules host through the profile's own DNS servers, each asked from the source of its
// family over the adapter's socket control.
Result<std::vector<std::string>> ResolveOverPhysicalDns(const Ctx& ctx, const std::string& host,
                                                        const PhysicalNetworkProfile& profile,
                                                        const DnsProxyConfig& section) {
  // One 10-second deadline is shared by the whole loop, not renewed for each server; the 3-second
  // limit applies to each dialer's connect.
  const Clock::time_point deadline = Clock::now() + kPolicyLookupLimit;
  Error last = Error::New("no physical DNS servers");
  for (const std::string& server : profile.DNSServers) {
    std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(server);
    if (!ip) {
      last = Errorf("ParseAddr(%q): not an IP address", server);
      continue;
    }
    // The source must match the server's family: an IPv4 server is asked from policyFetchBindAddr,
    // an IPv6 one from physicalBindIPv6. Without a matching source the server is skipped, and the
    // next may still answer.
    const std::string source = ip->is4 ? section.policyFetchBindAddr : section.physicalBindIPv6;
    std::optional<netaddr::IPAddr> src = netaddr::ParseIPAddr(source);
    if (source.empty() || !src || src->is4 != ip->is4) {
      last = Error::New("physical resolver source family is unavailable");
      continue;
    }
    PhysicalDialerSettings settings;
    settings.connect_limit = kResolverConnectLimit;
    settings.control = section.physicalDialControl;
    settings.source = source;
    PhysicalDialer dialer(std::move(settings));
    Result<std::vector<std::string>> found =
        ResolveWithServer(ctx, dialer, netaddr::JoinHostPort(netaddr::FormatIPAddr(*ip), "53"), host, deadline);
    if (found.ok()) return found;
    // A cancelled context ends the search at once. Other failures are only remembered, so the
    // caller gets the last one if no server answers.
    if (Error err = ctx->Err()) return err;
    last = found.error();
  }
  return last;
}

}  // namespace

// Fills in the real implementation for each of the three working hooks left empty. The timing hook
// may stay empty; timing() checks it before the call.
AdvancedDnsPath::AdvancedDnsPath(Config& config, NetworkManager& manager, SessionDnsState& dns,
                                 AdvancedDnsPathHooks hooks)
    : config_(config), manager_(manager), dns_(dns), hooks_(std::move(hooks)) {
  if (!hooks_.resolvePolicyHost) hooks_.resolvePolicyHost = ResolveOverPhysicalDns;
  if (!hooks_.socketControl) {
    hooks_.socketControl = [](const PhysicalNetworkProfile& p) { return selectedPhysicalSocketControl(p); };
  }
  if (!hooks_.load) hooks_.load = HttpRemotePolicyLoader();
}

AdvancedDnsPath::~AdvancedDnsPath() { cancelAdvancedDNSPolicyPrefetch(); }

void AdvancedDnsPath::timing(std::string_view stage, Clock::time_point start) const {
  if (hooks_.timing) hooks_.timing(stage, start);
}

void AdvancedDnsPath::cancelAdvancedDNSPolicyPrefetch() {
  // Taken out of the section before the join, so the config no longer refers to a prefetch that is
  // ending, and a repeated call finds nothing to do.
  std::shared_ptr<dnsPolicyPrefetch> prefetch = std::move(config_.DnsProxyConfig.policyPrefetch);
  config_.DnsProxyConfig.policyPrefetch.reset();
  if (prefetch) prefetch->cancelAndJoin();
}

// The result lists the resolver addresses first, then the policy host's addresses; it is empty
// when the section is disabled. Errors leave early, so the section may by then be partly updated
// and must not be used as a finished plan.
Result<std::vector<std::string>> AdvancedDnsPath::prepareAdvancedDNSPhysicalPath(const Ctx& ctx,
                                                                                 const PhysicalNetworkProfile& profile) {
  DnsProxyConfig& section = config_.DnsProxyConfig;
  // The old download and its addresses go before the Enabled test, so that a section switched off
  // since the last run keeps none of them.
  cancelAdvancedDNSPolicyPrefetch();
  section.policyFetchHost.clear();
  section.policyFetchIPs.clear();
  if (!section.Enabled) return std::vector<std::string>{};
  if (Error err = manager_.bindSelectedPhysicalDNS(profile)) return err;

  const std::string source = physicalSourceAddress(profile);
  std::optional<netaddr::IPAddr> sourceIP = usableLiteralAddress(source);
  if (!sourceIP) return Error::New("advanced DNS requires a physical IP source");

  std::vector<UpstreamConfig> candidates = EffectiveLocalUpstreams(section);
  if (candidates.empty()) {
    for (const std::string& server : profile.DNSServers) {
      UpstreamConfig u;
      u.Addr = netaddr::JoinHostPort(server, "53");
      u.Proto = "udp";
      u.Weight = 5;
      candidates.push_back(std::move(u));
    }
  }
  if (candidates.empty()) return Error::New("physical DNS is unavailable; refusing a default public local resolver");
  preparePhysicalIPv6DNS(section, candidates, profile);
  // The socket control is fetched only when there is an IPv6 source to bind and the section has no
  // control yet; an existing one is kept.
  if (!section.physicalBindIPv6.empty() && !section.physicalDialControl) {
    Result<physicalSocketControl> control = hooks_.socketControl(profile);
    if (!control.ok()) return control.error();
    section.physicalDialControl = *control;
    section.physicalBindAddr = source;
  }

  std::vector<std::string> targets;
  for (UpstreamConfig& candidate : candidates) {
    // The source is derived for each candidate. An empty BindAddr is filled with it, but a
    // configured one that differs is an error rather than being overwritten, as it would send
    // queries from another address than the adapter's.
    const std::string bind = dnspolicy::BindSource(source, section.physicalBindIPv6, candidate);
    if (!candidate.BindAddr.empty() && candidate.BindAddr != bind) {
      return Error::New("configured local DNS source differs from the physical adapter");
    }
    candidate.BindAddr = bind;
    Result<netaddr::IPAddr> ip = dnsUpstreamIP(candidate);
    if (!ip.ok()) return ip.error();
    // Each resolver needs a source of its own family. One without it fails the whole preparation
    // instead of being dropped.
    if (ip->is4 && !sourceIP->is4) return Error::New("physical IPv4 DNS has no usable source on the selected adapter");
    if (!ip->is4 && section.physicalBindIPv6.empty()) {
      return Error::New("physical IPv6 DNS has no usable source on the selected adapter");
    }
    targets.push_back(netaddr::FormatIPAddr(*ip));
  }
  // Stored only after every candidate has passed, so a rejected resolver never leaves a
  // half-checked list behind.
  dns_.setDerivedDNSUpstreams(section, candidates);
  section.strictFullTunnel = true;
  // Must be set before the policy host is resolved: ResolveOverPhysicalDns reads it as the source
  // for IPv4 servers.
  section.policyFetchBindAddr = source;

  if (section.PoliciesURL.empty()) return targets;
  std::optional<RemotePolicyUrl> url = ParseRemotePolicyUrl(section.PoliciesURL);
  if (!url) return Error::New("invalid advanced DNS policies URL");
  section.policyFetchHost = url->host;
  std::vector<std::string> candidatesIPs;
  // A literal address in the URL needs no lookup, and so no captured DNS servers either.
  if (netaddr::ParseIPAddr(url->host)) {
    candidatesIPs.push_back(url->host);
  } else {
    if (profile.DNSServers.empty()) return Error::New("cannot resolve DNS policies without captured physical DNS");
    Result<std::vector<std::string>> found = hooks_.resolvePolicyHost(ctx, url->host, profile, section);
    if (!found.ok()) return Errorf("resolve DNS policies over physical DNS: %w", found.error());
    candidatesIPs = *found;
  }
  for (const std::string& text : candidatesIPs) {
    std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
    if (!ip) continue;
    if (ip->Is4In6()) ip = netaddr::IPAddrFromBytes(std::span<const uint8_t>(ip->bytes.data() + 12, 4));
    // An unspecified or multicast answer rejects the whole lookup, while addresses of a family
    // without a source are merely passed over below.
    if (ip->IsUnspecified() || ip->IsMulticast()) return Error::New("DNS policies resolved to an unusable address");
    if (ip->is4 && !sourceIP->is4) continue;
    if (!ip->is4 && section.physicalBindIPv6.empty()) continue;
    const std::string address = netaddr::FormatIPAddr(*ip);
    // Duplicates are dropped among the policy addresses only; one that equals a resolver's address
    // is still added to the targets.
    if (std::find(section.policyFetchIPs.begin(), section.policyFetchIPs.end(), address) !=
        section.policyFetchIPs.end()) {
      continue;
    }
    section.policyFetchIPs.push_back(address);
    targets.push_back(address);
  }
  if (section.policyFetchIPs.empty()) return Error::New("DNS policies resolved to no usable IP addresses");
  return targets;
}

// Checks that the section still agrees with the targets and the profile: same source, and each
// policy address and resolver among the targets. It changes nothing, so it can run before any
// route is touched.
Error AdvancedDnsPath::verifyDnsPlan(const std::vector<std::string>& targets,
                                     const PhysicalNetworkProfile& profile) const {
  const DnsProxyConfig& section = config_.DnsProxyConfig;
  const std::string source = physicalSourceAddress(profile);
  if (source != section.policyFetchBindAddr) {
    return Error::New("required DNS policy source differs from the captured physical adapter");
  }
  auto proved = [&](const std::string& address) {
    // Compares text, so both sides must be in FormatIPAddr's form, as the preparation stores them.
    return std::find(targets.begin(), targets.end(), address) != targets.end();
  };
  for (const std::string& ip : section.policyFetchIPs) {
    if (!proved(ip)) return Error::New("required DNS policy address is absent from the physical route proof");
  }
  for (const UpstreamConfig& upstream : EffectiveLocalUpstreams(section)) {
    Result<netaddr::IPAddr> ip = dnsUpstreamIP(upstream);
    if (ip.ok() && !ip->is4 && (!section.physicalDialControl || section.physicalBindIPv6.empty())) {
      return Error::New("IPv6 DNS requires a verified physical adapter binding");
    }
    if (!ip.ok() || upstream.BindAddr != dnspolicy::BindSource(source, section.physicalBindIPv6, upstream) ||
        !proved(netaddr::FormatIPAddr(*ip))) {
      return Error::New("local DNS resolver is absent from the physical route proof");
    }
  }
  return Error();
}

// Works in two stages when a policy download is required: the endpoint routes are applied and
// verified first, then the download starts, and only then come the other routes. The download thus
// never starts before its IPv4 routes have been checked.
Error AdvancedDnsPath::prepareAdvancedDNSPolicyRoutes(const Ctx& ctx, const std::vector<windowsRouteIntent>& intents,
                                                      const std::vector<std::string>& targets,
                                                      const PhysicalNetworkProfile& profile, const RouteApply& apply,
                                                      const RouteList& list) {
  const DnsProxyConfig& section = config_.DnsProxyConfig;
  Error err = [&]() -> Error {
    // Without a required policy download there is nothing to prove first, so all intents are
    // applied in one go.
    if (!section.Enabled || !section.strictFullTunnel || section.PoliciesURL.empty()) {
      const Clock::time_point start = Clock::now();
      Error applied = apply(ctx, intents);
      timing("route_apply", start);
      return applied;
    }
    if (Error err = verifyDnsPlan(targets, profile)) return err;
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> ipv4 = physicalIPv4Targets(targets);
    // Wrapped in a lambda so that every way out, failures included, passes the timing call below.
    Result<DnsPhysicalRoutePlans> plans = [&]() -> Result<DnsPhysicalRoutePlans> {
      Result<DnsPhysicalRoutePlans> split = partitionAdvancedDNSPhysicalPlans(intents, ipv4);
      if (!split.ok()) return split.error();
      if (Error err = apply(ctx, split->first)) return err;
      // The routes are read back after the apply, so the check rests on what the system lists and
      // not on the apply's success alone.
      Result<std::vector<windowsOwnedRoute>> routes = list();
      if (!routes.ok()) return routes.error();
      if (Error err = verifyAdvancedDNSPhysicalRoutes(*routes, ipv4, profile)) return err;
      return split;
    }();
    timing("policy_endpoint_routes", start);
    if (!plans.ok()) return Errorf("prepare required DNS physical endpoint routes: %w", plans.error());
    if (Error err = startAdvancedDNSPolicyPrefetch(ctx)) return err;
    const Clock::time_point rest = Clock::now();
    if (!plans->second.empty()) {
      if (Error err = apply(ctx, plans->second)) return err;
    }
    timing("route_apply", rest);
    // A cancellation during the last step turns success into an error, which then also stops the
    // prefetch below.
    return ctx->Err();
  }();
  // Whichever step failed, no download outlives a failed route setup.
  if (err) cancelAdvancedDNSPolicyPrefetch();
  return err;
}

// Replaces any earlier prefetch. When no policy download is required it returns success with none
// running, so an empty policyPrefetch is not an error by itself.
Error AdvancedDnsPath::startAdvancedDNSPolicyPrefetch(const Ctx& ctx) {
  cancelAdvancedDNSPolicyPrefetch();
  if (Error err = ctx->Err()) return err;
  DnsProxyConfig& section = config_.DnsProxyConfig;
  if (!section.Enabled || !section.strictFullTunnel || section.PoliciesURL.empty()) return Error();
  if (Error err = validateDNSProxyPolicyConfig(section)) return err;
  DnsProxyConfig copy = cloneDNSPolicyPrefetchConfig(section);
  // Built here for its error: if no pinned transport can be made for the URL, the start fails
  // before a prefetch exists.
  Result<PinnedPolicyTransport> transport = PinnedPolicyTransport::For(copy, copy.PoliciesURL);
  if (!transport.ok()) return transport.error();
  section.policyPrefetch = dnsPolicyPrefetch::Start(ctx, copy, hooks_.load);
  return Error();
}

}  // namespace velora
