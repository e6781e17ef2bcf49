/*
 * Ties a rules download to the endpoint that the configuration section prepared. For checks the
 * URL and the IPv4 source and copies the section's values; Install then hooks Resolve and
 * OpenSocket into the options of an HTTP get. Resolve answers a host name from the pinned
 * addresses, and OpenSocket dials one of them from the source of its family.
 */
#include "desktop/dns/pinned_policy_transport.h"

#include <algorithm>
#include <optional>

#include "desktop/dns/remote_policy_url.h"
#include "desktop/network/physical/physical_dialer.h"
#include "internal/netaddr/ip_address.h"

namespace velora {
namespace {

constexpr auto kPinnedConnectLimit = std::chrono::seconds(5);

}  // namespace

std::optional<netaddr::IPAddr> usableLiteralAddress(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  if (!ip || ip->Is4In6() || ip->IsUnspecified()) return std::nullopt;
  return ip;
}

Result<PinnedPolicyTransport> PinnedPolicyTransport::For(const DnsProxyConfig& section, const std::string& url) {
  std::optional<RemotePolicyUrl> parsed = ParseRemotePolicyUrl(url);
  if (!parsed || parsed->host != section.policyFetchHost || section.policyFetchIPs.empty()) {
    return Error::New("DNS policies endpoint has no prepared physical route");
  }
  // Just the form is checked here. Whether its family fits the pins, and whether the IPv6 source
  // is usable, is decided in Resolve, where the target is known.
  if (!usableLiteralAddress(section.policyFetchBindAddr)) return Error::New("DNS policies physical source is invalid");
  PinnedPolicyTransport transport;
  transport.host_ = section.policyFetchHost;
  transport.ips_ = section.policyFetchIPs;
  transport.source4_ = section.policyFetchBindAddr;
  transport.source6_ = section.physicalBindIPv6;
  transport.control_ = section.physicalDialControl;
  return transport;
}

Result<std::vector<std::string>> PinnedPolicyTransport::Resolve(const std::string& host) const {
  std::string lowered = host;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // host_ equalled the parsed URL's host in For, so only the incoming name needs lowering:
  // LocalHost matches localhost.
  if (lowered != host_) return Error::New("DNS policy dial left the prepared endpoint");
  std::vector<std::string> out;
  for (const std::string& text : ips_) {
    std::optional<netaddr::IPAddr> ip = usableLiteralAddress(text);
    // One bad pin fails the whole list instead of being skipped.
    if (!ip || ip->IsMulticast()) return Error::New("invalid pinned DNS policy address");
    std::optional<netaddr::IPAddr> source;
    if (!ip->is4) {
      source = usableLiteralAddress(source6_);
      // An IPv6 pin needs both the socket control and an IPv6 source; an IPv4 pin is let through
      // without a control.
      if (!control_ || !source || source->is4) return Error::New("IPv6 policy feed lacks physical interface or source");
    } else {
      source = usableLiteralAddress(source4_);
    }
    if (!source || source->is4 != ip->is4) return Error::New("DNS policy source and target families differ");
    out.push_back(netaddr::FormatIPAddr(*ip));
  }
  return out;
}

Result<int> PinnedPolicyTransport::OpenSocket(int family, int type, const std::string& address) const {
  // Parsed to learn the family that selects the source below.
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(address);
  if (!ip) return Error::New("DNS policy dial left the prepared endpoint");
  PhysicalDialerSettings settings;
  settings.connect_limit = kPinnedConnectLimit;
  settings.control = control_;
  settings.source = ip->is4 ? source4_ : source6_;
  return PhysicalDialer(std::move(settings)).OpenSocket(family, type, address);
}

void PinnedPolicyTransport::Install(UplinkGetOptions& options) const {
  // Both hooks hold their own copy of the transport, so the options stay usable after this object
  // is gone.
  options.resolveHost = [self = *this](const std::string& host) { return self.Resolve(host); };
  options.openSocket = [self = *this](int family, int type, const std::string& address) {
    return self.OpenSocket(family, type, address);
  };
  options.connectLimit = kPinnedConnectLimit;
}

}  // namespace velora
