// Test-only: what a network manager over an in-memory adapter inventory needs besides
// the inventory itself: the live-adapter lookup answered from it, and an IPv6 guard that
// never reaches this machine's firewall.
#pragma once

#include <optional>
#include <string>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"

namespace velora::nmtest {

// A guard backend whose firewall cannot be used.
class UnavailableIPv6Guard : public windowsIPv6GuardBackend {
 public:
  Error Capability() override { return Error::New("nftables is not usable in this network namespace"); }
  Result<std::optional<windowsIPv6Rule>> Lookup(const std::string&) override { return std::optional<windowsIPv6Rule>(); }
  Error Add(const windowsIPv6Rule&) override { return Error::New("unavailable"); }
  Error Delete(const windowsIPv6Rule&) override { return Error::New("unavailable"); }
};

// The adapters of `*inventory` (read at each call) as live adapters.
inline LocalAdapterLookup LookupIn(const windowsPhysicalInventory* inventory) {
  return [inventory](int64_t index) -> Result<windowsLocalAdapter> {
    for (const auto& a : inventory->Adapters) {
      if (a.Index == index) return windowsLocalAdapter{a.Index, a.LUID, a.IfType, a.GUID, a.Alias, a.Up, a.Hardware};
    }
    return Error::New("The system cannot find the file specified.");
  };
}

}  // namespace velora::nmtest
