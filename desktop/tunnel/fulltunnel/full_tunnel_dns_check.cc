#include "desktop/tunnel/fulltunnel/full_tunnel_dns_check.h"

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/routes/owned_route.h"

namespace velora {

Error verifyAdvancedFullTunnelDNS(AdapterDns& dns, const advancedFullTunnelPolicy& policy,
                                  const std::vector<std::string>& configured) {
  if (configured.empty()) return Error();
  Result<ConfiguredDNS> wanted = windowsConfiguredDNS(configured);
  if (!wanted.ok()) return wanted.error();
  // The resolver file is one list for both families: it is always read whole.
  const bool both = wanted->includes_ipv6 || dns.OwnsAllFamilies();
  Result<windowsAdapterDNS> read = dns.Read(policy.TUNIndex, both);
  if (!read.ok()) return read.error();
  if (!read->Exists || normalizeWindowsInterfaceGUID(read->InterfaceGUID) != policy.TUNGUID ||
      read->Servers != wanted->servers) {
    return Error::New(kFullTunnelDnsChangedText);
  }
  return Error();
}

}  // namespace velora
