// Pinning the DNS proxy's local upstreams to the selected uplink.
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/physical/upstream_bind_source.h"

namespace velora {

// Pins the DNS proxy section to the chosen uplink by storing an IPv6 source, a source address and
// a socket control. The IPv6 source is the profile's own address or, failing that, the first
// global unicast one on the interface. A bind address already set on an upstream has to agree with
// those sources, or the whole binding is refused.
void preparePhysicalIPv6DNS(DnsProxyConfig& section, const std::vector<UpstreamConfig>& upstreams,
                            const PhysicalNetworkProfile& profile) {
  section.physicalBindIPv6.clear();
  if (!profile.IPv6Address.empty()) {
    section.physicalBindIPv6 = profile.IPv6Address;
    return;
  }
  if (upstreams.empty() && section.PoliciesURL.empty()) return;
  auto iface = systemInterfaceByIndex(profile.InterfaceIndex);
  // An index alone may by now belong to another interface, so the name has to match too; otherwise
  // the IPv6 source stays empty.
  if (!iface.ok() || iface->Name != profile.InterfaceName) return;
  for (const std::string& text : iface->Addresses) {
    auto a = ParseIP(text);
    if (a && !a->is4 && !a->Is4In6() && IsGlobalUnicast(*a)) {
      section.physicalBindIPv6 = text;
      return;
    }
  }
}

Error NetworkManager::bindSelectedPhysicalDNS(const PhysicalNetworkProfile& profile) {
  if (!config_ || config_->PhysicalInterface.empty() || !config_->DnsProxyConfig.Enabled) return {};
  auto control = selectedPhysicalSocketControl(profile, [this](int64_t index) { return Lookup(index); });
  if (!control.ok()) return control.error();
  DnsProxyConfig& section = config_->DnsProxyConfig;
  const std::vector<UpstreamConfig>& upstreams =
      section.LocalUpstreams.empty() ? section.CnUpstreams : section.LocalUpstreams;
  // The work is done on a copy, so a conflict found below returns with the live section untouched.
  DnsProxyConfig prepared = section;
  preparePhysicalIPv6DNS(prepared, upstreams, profile);
  const std::string source = physicalSourceAddress(profile);
  for (const UpstreamConfig& u : upstreams) {
    if (u.BindAddr.empty()) continue;
    // An upstream's preset address must equal exactly the source that BindSource picks for it.
    if (BindSource(source, prepared.physicalBindIPv6, u) != u.BindAddr) {
      return Error::New("local DNS binding conflicts with the selected physical interface");
    }
  }
  section.physicalBindIPv6 = prepared.physicalBindIPv6;
  section.physicalBindAddr = source;
  section.physicalDialControl = *control;
  return {};
}

}  // namespace velora
