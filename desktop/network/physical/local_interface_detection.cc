// The local interface inventory of a network manager, from its three sources.
#include "desktop/foundation/translator.h"
#include "desktop/foundation/logger.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/format.h"

namespace velora {

// Passes Lookup as the identity reader, so each adapter that could give rows is read again live
// and compared with the snapshot taken just before.
Result<std::vector<LocalInterface>> NetworkManager::nativeWindowsLocalInterfaces(const std::string& excluded) const {
  auto inv = Inventory();
  if (!inv.ok()) return inv.error();
  return windowsLocalInterfacesFromSnapshot(excluded, [this](int64_t index) { return Lookup(index); }, *inv);
}

Result<std::vector<LocalInterface>> NetworkManager::windowsLocalInterfacesCIM() const {
  auto output = windowsPowerShell(hooks_.commands, windowsLocalInterfacesQuery());
  if (!output.ok()) return output.error();
  return parseWindowsInterfaceRecords(*output);
}

// The last and simplest source: it joins inventory adapters with their addresses by index and
// leaves Gateway empty.
Result<std::vector<LocalInterface>> NetworkManager::windowsConnectedIPv4Interfaces() const {
  auto inv = Inventory();
  if (!inv.ok()) return inv.error();
  std::vector<LocalInterface> out;
  for (const auto& a : inv->Adapters) {
    if (!a.Up || a.IfType == 24 || a.IfType == 23) continue;  // loopback and point-to-point
    auto id = Lookup(a.Index);
    // One adapter that cannot be confirmed fails the whole scan instead of being skipped, so a
    // caller never takes a partial list for a complete one.
    if (!id.ok() || !id->Up || id->Alias != a.Alias || !usableWindowsInterfaceGUID(id->GUID)) {
      return Errorf("cannot confirm Windows adapter %d during LAN discovery", a.Index);
    }
    for (const auto& row : inv->Addresses) {
      if (row.Index != a.Index) continue;
      const std::string network = IPv4NetworkOf(row.IPAddress, row.PrefixLength);
      // An empty network means the address is not IPv4 or its prefix is outside 0 to 32; only that
      // row is dropped.
      if (network.empty()) continue;
      out.push_back({a.Index, normalizeWindowsInterfaceGUID(id->GUID), a.Alias, row.IPAddress, network, ""});
    }
  }
  if (out.empty()) return Error::New("no connected Windows IPv4 adapters found");
  return out;
}

// Both lists are emptied first, so a failure leaves them empty rather than stale. They are filled
// in step, so entry i of one belongs to entry i of the other.
Error NetworkManager::detectLocalInterfaces() {
  local_interfaces_.clear();
  detected_networks_.clear();
  GetGlobalLogger()->DebugWithCategory("NET", "%s", TranslateGlobal("network.detect_local_interfaces"));
  const std::string tun_name = tunName();
  auto rows = nativeWindowsLocalInterfaces(tun_name);
  // A later source runs only when the one before it returned an error, and the caller sees the
  // error of the last one tried. Rows that are all filtered out below do not trigger a fallback:
  // the call then succeeds with empty lists.
  if (!rows.ok()) rows = windowsLocalInterfacesCIM();
  if (!rows.ok()) rows = windowsConnectedIPv4Interfaces();
  if (!rows.ok()) return rows.error();
  for (const LocalInterface& row : *rows) {
    if (!isValidLocalInterface(row, tun_name)) continue;
    local_interfaces_.push_back(row);
    detected_networks_.push_back(row.Network);
    GetGlobalLogger()->DebugWithCategory(
        "NET", "%s", TranslateGlobal("network.local_network_detected", row.Network, row.Name, row.IP));
  }
  return {};
}

}  // namespace velora
