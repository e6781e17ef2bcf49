/*
 * Checks the journaled DNS install against the policy first, then compares the adapter's present
 * DNS with the configured servers, and returns the first failure.
 */
#include "desktop/tunnel/fulltunnel/full_tunnel_dns_check.h"

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/routes/owned_route.h"

namespace velora {

Error verifyAdvancedFullTunnelDNS(AdapterDns& dns, const advancedFullTunnelPolicy& policy,
                                  const std::vector<std::string>& configured, const std::string& journalPath) {
  if (configured.empty()) return Error();
  Result<std::optional<windowsDNSState>> installed = ReadDnsJournal(journalPath);
  if (!installed.ok()) return installed.error();
  // A missing journal counts as a change too, since nothing then ties the servers to this adapter.
  if (!*installed || (*installed)->interface_index != policy.TUNIndex) return Error::New(kFullTunnelDnsChangedText);
  Result<ConfiguredDNS> wanted = windowsConfiguredDNS(configured);
  if (!wanted.ok()) return wanted.error();
  // The resolver file is one list for both families: it is always read whole.
  const bool both = wanted->includes_ipv6 || dns.OwnsAllFamilies();
  Result<windowsAdapterDNS> read = dns.Read(policy.TUNIndex, both);
  if (!read.ok()) return read.error();
  // Both GUIDs are normalised, so braces and letter case make no difference. The server lists are
  // compared in order: the same servers swapped round count as a change.
  if (!read->Exists ||
      normalizeWindowsInterfaceGUID(read->InterfaceGUID) != normalizeWindowsInterfaceGUID((*installed)->interface_guid) ||
      read->Servers != wanted->servers) {
    return Error::New(kFullTunnelDnsChangedText);
  }
  return Error();
}

}  // namespace velora
