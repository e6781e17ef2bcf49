// The undoing side of the network manager and its system DNS hand-over. A restore
// removes exactly what the journals say this program owns (routes, DNS servers, IPv6
// guard); nothing is put back from a copy of earlier settings.
#include "desktop/network/adapterdns/owned_adapter_dns.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/network_system.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

using L = TunnelLogLevel;


// Go's %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before each item but the first, so an empty list gives "[]".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal
// instead of failing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// An injected backend wins and needs no lock. Otherwise the system backend is made on first use
// and kept in system_dns_, which goes on owning it, so callers must not free the pointer. A failed
// creation stores nothing, and the next call tries again.
Result<AdapterDns*> NetworkManager::DnsBackend() {
  if (hooks_.adapter_dns) return hooks_.adapter_dns;
  std::lock_guard<std::mutex> lock(backend_mu_);
  if (!system_dns_) {
    auto made = NewSystemAdapterDns(hooks_.commands);
    if (!made.ok()) return made.error();
    system_dns_ = std::move(*made);
  }
  return system_dns_.get();
}

// Install and recovery both take the path from here. It has to stay the same between them, because
// recovery works from what the install wrote there.
std::string NetworkManager::DnsJournalPath() const {
  return hooks_.dns_journal_path.empty() ? networkStatePath(kWindowsDnsJournalFile) : hooks_.dns_journal_path;
}

void NetworkManager::TimeCleanup(std::string_view stage, Clock::time_point start) const {
  // A set callback replaces the log line; the two are not combined.
  if (cleanup_timing_) {
    cleanup_timing_(stage, start);
    return;
  }
  LogRaw(L::kDebug, "Network cleanup timing: stage=%s elapsed_ms=%d", stage,
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The empty server list is tested before the elevation check, so a process without administrator
// rights still succeeds when no DNS servers are configured.
Error NetworkManager::SetupDNS() {
  const std::vector<std::string> servers = config_ ? config_->DNS : std::vector<std::string>{};
  if (servers.empty()) {
    LogKey(L::kDebug, "network.skip_dns_setup");
    return {};
  }
  LogKey(L::kDebug, "network.setting_dns_servers", ListText(servers));
  if (!elevated()) return Error::New("Windows DNS setup requires an elevated Administrator process");
  // The servers are installed on an interface index, so the tunnel adapter has to exist first;
  // this waits for it up to kTunWaitLimit.
  auto index = waitForWindowsTunInterface(tunName(), kTunWaitLimit);
  if (!index.ok()) return index.error();
  auto backend = DnsBackend();
  if (!backend.ok()) return backend.error();
  return OwnedAdapterDns(**backend, DnsJournalPath(), dual_stack_.load()).installWindowsDNS(*index, servers);
}

// Takes neither servers nor an adapter index: the recovery gets what it needs from the journal
// that SetupDNS used.
Error NetworkManager::clearWindowsDNS() {
  auto backend = DnsBackend();
  if (!backend.ok()) return backend.error();
  return OwnedAdapterDns(**backend, DnsJournalPath(), dual_stack_.load()).recoverWindowsDNS();
}

std::vector<std::string> NetworkManager::filterRestorableDNSServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& entry : servers) {
    std::string text = TrimmedString(entry);
    if (text.empty()) continue;
    std::optional<IPAddr> ip = ParseIP(text);
    if (!ip || !ip->zone.empty() || IsLoopback(*ip)) continue;
    bool seen = false;
    // Repeats are found by comparing the trimmed text, not the parsed address.
    for (const std::string& kept : out) seen = seen || kept == text;
    if (!seen) out.push_back(std::move(text));
  }
  return out;
}

Error NetworkManager::RestoreNetwork() { return RestoreNetworkWithRetry(3); }

Error NetworkManager::RestoreNetworkWithRetry(int) {
  LogKey(L::kDebug, "restore_network_start");
  LogKey(L::kDebug, "restore_network_params", config_ && config_->BackupDNS, config_ && config_->RestoreOnExit);
  LogKey(L::kDebug, "dns_backup_state", false);
  return restoreWindowsNetwork();
}

// The profile only chooses what is logged: both branches end in restoreWindowsNetwork, and none of
// its addresses or servers are written back to the system.
Error NetworkManager::RestoreNetworkWithProfile(const PhysicalNetworkProfile& profile) {
  LogKey(L::kDebug, "network.restore_with_profile", profile.IPMode, profile.DNSMode);
  if (profile.IPMode == "unknown") {
    LogKey(L::kWarn, "network.restore_profile_unknown_fallback", profile.ServiceName, profile.InterfaceName);
    return RestoreNetwork();
  }
  return restoreWindowsNetwork();
}

Error NetworkManager::RestoreNetworkMinimalCleanup() { return restoreWindowsNetwork(); }

// Each stage runs even if an earlier one failed, so a route that cannot be removed does not leave
// the DNS servers or the IPv6 guard behind. The errors are collected and returned joined.
Error NetworkManager::restoreWindowsNetwork() {
  std::vector<Error> errors;
  Clock::time_point start = Clock::now();
  errors.push_back(RecoverRoutes({}));
  TimeCleanup("owned_route_recover", start);
  // The clock is taken anew before each stage, so the reported times are per stage and not
  // cumulative.
  start = Clock::now();
  errors.push_back(clearWindowsDNS());
  TimeCleanup("dns_restore", start);
  start = Clock::now();
  errors.push_back(recoverWindowsIPv6Guard());
  TimeCleanup("ipv6_restore", start);
  Error joined = Error::Join(errors);
  // The remembered capture routes are dropped only when all three stages succeeded; after a
  // partial failure they stay known.
  if (!joined) {
    std::lock_guard<std::mutex> lock(windows_state_mu_);
    windows_default_routes_.clear();
  }
  return joined;
}

// Follows the same three steps as restoreWindowsNetwork, but uses the repair form of the DNS
// recovery, which can hand back a notice besides its error.
Error NetworkManager::repairWindowsResidualNetwork() {
  std::vector<Error> errors;
  errors.push_back(RecoverRoutes({}));
  auto backend = DnsBackend();
  if (!backend.ok()) {
    // A missing DNS backend is recorded rather than returned, so that the IPv6 guard is still
    // recovered below.
    errors.push_back(backend.error());
  } else {
    std::string notice;
    errors.push_back(OwnedAdapterDns(**backend, DnsJournalPath(), dual_stack_.load()).recoverWindowsDNSForRepair(notice));
    // The notice is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    if (!notice.empty()) LogRaw(L::kWarn, "%s", notice);
  }
  errors.push_back(recoverWindowsIPv6Guard());
  return Error::Join(errors);
}

// One adapter is enough: it must be up, be neither loopback nor named like a tunnel, and hold a
// usable IPv4 address. An inventory that cannot be read counts as no active interface.
bool NetworkManager::hasActiveNetworkInterface() const {
  auto inventory = Inventory();
  if (!inventory.ok()) return false;
  for (const auto& adapter : inventory->Adapters) {
    if (!adapter.Up || adapter.IfType == 24) continue;  // down, or software loopback
    if (StartsWith(adapter.Alias, "utun") || StartsWith(adapter.Alias, "tun") || StartsWith(adapter.Alias, "tap")) {
      continue;
    }
    for (const auto& row : inventory->Addresses) {
      if (row.Index != adapter.Index) continue;
      std::optional<IPAddr> ip = ParseIPv4Like(row.IPAddress);
      // 169.254.x.x is the link-local range a host gives itself when no DHCP server answers, so it
      // does not show a working uplink.
      if (!ip || IsLoopback(*ip) || (ip->bytes[0] == 169 && ip->bytes[1] == 254)) continue;
      LogKey(L::kDebug, "network.found_active_interface", adapter.Alias, FormatIP(*ip));
      return true;
    }
  }
  return false;
}

}  // namespace velora
