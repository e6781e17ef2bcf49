/*
 * Chooses the physical uplink from a Windows adapter inventory, lists the adapters a user may
 * pick, and gathers the inputs for the IPv4 capture prefixes. Inventory and Lookup are the two
 * entry points to system state; a hook, when set, replaces the native call. A choice is made on
 * one inventory, and adapters are then read again live through Lookup, since they can change in
 * between. The tunnel name and the resolved server address share server_mu_ and are handed out as
 * copies.
 */
#include "desktop/network/physical/network_manager.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/format.h"

namespace velora {

nlohmann::json GUIPhysicalInterfaceToJSON(const GUIPhysicalInterface& e) {
  return {{"name", e.Name},         {"serviceName", e.ServiceName}, {"ipAddress", e.IPAddress},
          {"gateway", e.Gateway},   {"available", e.Available},     {"automatic", e.Automatic}};
}

NetworkManager::NetworkManager(std::shared_ptr<Config> config, std::string tun_name, NetworkManagerHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)), tun_name_(std::move(tun_name)) {}

// Returns a copy made under the lock, so callers hold no reference that setTunName could change
// under them. The lock is released on return, before the callers start any slow system query.
std::string NetworkManager::tunName() const {
  std::lock_guard<std::mutex> lock(server_mu_);
  return tun_name_;
}

void NetworkManager::setTunName(std::string name) {
  std::lock_guard<std::mutex> lock(server_mu_);
  tun_name_ = std::move(name);
}

void NetworkManager::setResolvedServerIP(std::string ip) {
  std::lock_guard<std::mutex> lock(server_mu_);
  resolved_server_ip_ = std::move(ip);
}

std::string NetworkManager::resolvedServerIP() const {
  std::lock_guard<std::mutex> lock(server_mu_);
  return resolved_server_ip_;
}

Result<windowsPhysicalInventory> NetworkManager::Inventory() const {
  return hooks_.inventory ? hooks_.inventory() : windowsNativePhysicalSnapshot();
}

Result<windowsLocalAdapter> NetworkManager::Lookup(int64_t index) const {
  return hooks_.lookup ? hooks_.lookup(index) : nativeWindowsLocalAdapter(index);
}

// A configured interface is binding: if it yields no profile, the error goes to the caller and no
// automatic choice replaces it.
Result<PhysicalNetworkProfile> NetworkManager::getWindowsPhysicalProfile() const {
  if (config_ && !config_->PhysicalInterface.empty()) {
    return nativeWindowsSelectedPhysicalProfile(tunName(), config_->PhysicalInterface);
  }
  return getWindowsAutomaticPhysicalProfile();
}

Result<PhysicalNetworkProfile> NetworkManager::getWindowsAutomaticPhysicalProfile() const {
  // An injected runner stands for the whole system: the profile comes from the IPv4
  // profile script, with no IPv6 fallback.
  if (hooks_.commands.windowsPowerShellFn || hooks_.commands.dnsCommandFn) {
    Result<std::string> output = windowsPowerShell(hooks_.commands, windowsPhysicalProfileScript(tunName()));
    if (!output.ok()) return output.error();
    Result<windowsPhysicalProfileRecord> record = parseWindowsPhysicalProfile(*output);
    if (!record.ok()) return record.error();
    return windowsPhysicalProfileFromRecord(*record);
  }
  auto inv = Inventory();
  if (!inv.ok()) return inv.error();
  auto record = selectWindowsPhysicalProfileAtIndex(tunName(), 0, *inv);
  if (!record.ok()) {
    // Only the absence of a physical route leads to the IPv6 selection. Other errors are returned
    // as they are, so the fallback does not hide them.
    if (record.error().Is(kErrNoPhysicalRoute)) return selectIPv6PhysicalProfile("", *inv);
    return record.error();
  }
  // The record comes from a snapshot, and an index can be reused by another adapter. The live LUID
  // and GUID are therefore compared with the inventory entry of the same index before the profile
  // is used; GUIDs are normalised so that spelling alone does not count as a change.
  auto live = Lookup(record->InterfaceIndex);
  if (!live.ok()) return Errorf("Windows physical identity verification: %w", live.error());
  for (const auto& a : inv->Adapters) {
    if (a.Index != record->InterfaceIndex) continue;
    if (a.LUID != live->LUID || normalizeWindowsInterfaceGUID(a.GUID) != normalizeWindowsInterfaceGUID(live->GUID)) {
      return Error::New("Windows physical adapter identity changed after inventory");
    }
  }
  return windowsPhysicalProfileFromRecord(*record);
}

// Takes the inventory as a parameter so that listWindowsPhysicalInterfaces can judge all its
// adapters against a single snapshot.
Result<PhysicalNetworkProfile> NetworkManager::windowsManualDualStackProfile(
    const std::string& excluded_name, const std::string& guid, const windowsPhysicalInventory& inv) const {
  auto profile =
      windowsManualPhysicalProfile(excluded_name, guid, [this](int64_t index) { return Lookup(index); }, inv);
  // IPv6 is tried for the same adapter only when it is unavailable or has no route for the first
  // selection. Any other failure, such as a failed identity check, is passed on.
  if (!profile.ok() && (profile.error().Is(kErrSelectedInterfaceUnavailable) || profile.error().Is(kErrNoPhysicalRoute))) {
    return selectIPv6PhysicalProfile(normalizeWindowsInterfaceGUID(guid), inv);
  }
  return profile;
}

Result<PhysicalNetworkProfile> NetworkManager::nativeWindowsSelectedPhysicalProfile(const std::string& excluded_name,
                                                                                    const std::string& guid) const {
  auto inv = Inventory();
  if (!inv.ok()) return inv.error();
  return windowsManualDualStackProfile(excluded_name, guid, *inv);
}

Result<std::vector<GUIPhysicalInterface>> NetworkManager::listWindowsPhysicalInterfaces() const {
  auto inv = Inventory();
  if (!inv.ok()) return inv.error();
  std::string automatic;
  // A failed automatic selection is not an error for the list; the name stays empty and no entry
  // is marked automatic.
  if (auto rec = selectWindowsPhysicalProfileAtIndex("", 0, *inv); rec.ok()) {
    automatic = normalizeWindowsInterfaceGUID(rec->InterfaceGUID);
  }
  std::vector<GUIPhysicalInterface> out;
  for (const auto& a : inv->Adapters) {
    if (a.Index <= 0) continue;
    auto live = Lookup(a.Index);
    // Here a doubtful adapter is skipped and the rest are still listed. The LUID comparison drops
    // an index that now belongs to a different adapter.
    if (!live.ok() || !live->Hardware || live->LUID != a.LUID || !usableWindowsInterfaceGUID(live->GUID)) continue;
    GUIPhysicalInterface entry;
    entry.Name = normalizeWindowsInterfaceGUID(live->GUID);
    entry.ServiceName = a.Alias;
    // An adapter without a profile stays in the list with empty addresses and its availability
    // unset, so the user can see it although it cannot be used now.
    if (auto profile = windowsManualDualStackProfile("", entry.Name, *inv); profile.ok()) {
      entry.IPAddress = physicalSourceAddress(*profile);
      // The IPv4 router is preferred; the IPv6 one is shown only when there is none.
      entry.Gateway = profile->Router.empty() ? profile->IPv6Router : profile->Router;
      entry.Available = true;
      entry.Automatic = entry.Name == automatic;
    }
    out.push_back(std::move(entry));
  }
  // The stable sort keeps adapters with equal aliases in inventory order.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.ServiceName < y.ServiceName; });
  return out;
}

// Without a config the fields it would set keep their defaults, and the extra targets, server
// address and tunnel name are still passed on.
Result<std::vector<std::string>> NetworkManager::ipv4CapturePrefixes(const std::vector<std::string>& extra) const {
  CapturePrefixInputs in;
  if (config_) {
    in.exclude_routes = config_->ExcludeRoutes;
    in.protect_local_network = config_->ProtectLocalNetwork;
    in.auto_detect_local = config_->AutoDetectLocal;
    in.local_networks = config_->LocalNetworks;
  }
  in.extra_targets = extra;
  in.resolved_server_ip = resolvedServerIP();
  in.tun_name = tunName();
  std::vector<routeSyncInterface> interfaces;
  // Interfaces are listed only when both settings ask for local networks to be detected. A failed
  // listing then fails the call, because prefixes computed without those networks would not
  // reflect the protection that was asked for.
  if (in.protect_local_network && in.auto_detect_local) {
    auto listed = inspectRouteSyncInterfaces();
    if (!listed.ok()) return listed.error();
    interfaces = std::move(*listed);
  }
  return ipv4CapturePrefixesFrom(in, interfaces);
}

}  // namespace velora
