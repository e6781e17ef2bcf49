/*
 * Checks that a section's DNS upstreams are bound as the strict full tunnel needs them, and
 * supplies the remote rules that it requires. Callers reach both through the StrictDnsPath that
 * NewPreparedStrictDnsPath builds; the binding check is also a free function, to which the class
 * forwards. The object itself holds nothing but the download function, and a prefetch comes in
 * with the section.
 */
#include "desktop/dns/strict_dns_path.h"

#include <optional>

#include "desktop/dns/dns_policy_prefetch.h"
#include "desktop/dns/dns_upstream_ip.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/upstream_pool.h"

namespace velora {
namespace {

bool UsableIPv4Literal(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  return ip && ip->is4 && !ip->IsUnspecified();
}

class PreparedStrictDnsPath : public StrictDnsPath {
 public:
  explicit PreparedStrictDnsPath(RemotePolicyLoader load) : load_(std::move(load)) {}

  Error validateAdvancedBindings(const DnsProxyConfig& section, const std::string& vpnBindAddr,
                                 const std::string& vpnBindIPv6) override {
    return velora::validateAdvancedBindings(section, vpnBindAddr, vpnBindIPv6);
  }

  Result<std::vector<dnspolicy::DnsPolicy>> requiredRemotePolicies(const Ctx& ctx,
                                                                    const DnsProxyConfig& section) override {
    // A linked prefetch is the only source: if its claim fails, load_ is not tried instead.
    if (!section.policyPrefetch) return load_(ctx, section);
    return section.policyPrefetch->claim(ctx, section);
  }

 private:
  RemotePolicyLoader load_;
};

}  // namespace

Error validateAdvancedBindings(const DnsProxyConfig& section, const std::string& vpnBindAddr,
                               const std::string& vpnBindIPv6) {
  if (!UsableIPv4Literal(vpnBindAddr)) return Error::New("advanced remote DNS requires the negotiated VPN IPv4 source");
  const std::vector<UpstreamConfig>& local = EffectiveLocalUpstreams(section);
  const std::vector<UpstreamConfig>& remote = EffectiveRemoteUpstreams(section);
  if (local.empty() || remote.empty()) return Error::New("advanced DNS requires both local and remote upstream groups");
  std::vector<std::string> localAddresses;
  for (const UpstreamConfig& upstream : local) {
    const std::string want = dnspolicy::BindSource(section.policyFetchBindAddr, section.physicalBindIPv6, upstream);
    // Local upstreams must be bound; an empty BindAddr is refused even if BindSource has nothing
    // to offer.
    if (upstream.BindAddr.empty() || upstream.BindAddr != want) {
      return Error::New("advanced local DNS is not bound to the prepared physical source");
    }
    Result<netaddr::IPAddr> ip = dnsUpstreamIP(upstream);
    if (!ip.ok()) return ip.error();
    localAddresses.push_back(netaddr::FormatIPAddr(*ip));
  }
  for (const UpstreamConfig& upstream : remote) {
    // A remote upstream may stay unbound, unlike a local one, but a source it does name must be
    // the tunnel's.
    if (!upstream.BindAddr.empty() &&
        upstream.BindAddr != dnspolicy::BindSource(vpnBindAddr, vpnBindIPv6, upstream)) {
      return Error::New("advanced remote DNS source differs from the negotiated tunnel address");
    }
    Result<netaddr::IPAddr> ip = dnsUpstreamIP(upstream);
    if (!ip.ok()) return ip.error();
    // Needed for unbound IPv6 upstreams, which pass the source comparison.
    if (!ip->is4 && vpnBindIPv6.empty()) return Error::New("advanced IPv6 DNS requires a negotiated IPv6 source");
    const std::string text = netaddr::FormatIPAddr(*ip);
    for (const std::string& seen : localAddresses) {
      if (seen == text) return Error::New("advanced local and remote DNS addresses overlap");
    }
  }
  return Error();
}

std::shared_ptr<StrictDnsPath> NewPreparedStrictDnsPath(RemotePolicyLoader load) {
  return std::make_shared<PreparedStrictDnsPath>(std::move(load));
}

}  // namespace velora
