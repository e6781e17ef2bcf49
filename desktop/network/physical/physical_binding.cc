/*
 * Decides what may be used over the selected uplink: it filters resolver entries, turns a source
 * text into an endpoint, and builds the control that pins each socket. The control checks the
 * profile once, when it is built, and the live adapter on each call, so a later change shows up as
 * an error at the next socket. The bootstrap resolver list is shared by the whole process behind
 * one mutex.
 */
#include "desktop/network/physical/physical_binding.h"

#include <algorithm>
#include <mutex>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

std::mutex g_bootstrap_mu;
// Callers hold g_bootstrap_mu while they use the reference, which is to the shared list itself;
// the getter therefore returns a copy made under the lock.
std::vector<std::string>& BootstrapList() {
  static std::vector<std::string> list = {"223.5.5.5:53", "119.29.29.29:53", "114.114.114.114:53",
                                          "180.76.76.76:53"};
  return list;
}

}  // namespace

std::vector<std::string> BootstrapDNSServers() {
  std::lock_guard<std::mutex> lock(g_bootstrap_mu);
  return BootstrapList();
}

void SetBootstrapDNSServers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> lock(g_bootstrap_mu);
  BootstrapList() = std::move(servers);
}

std::vector<std::string> selectedResolverAddresses(const std::vector<std::string>& servers,
                                                   const PhysicalNetworkProfile& profile) {
  std::vector<std::string> out;
  for (const std::string& raw : servers) {
    auto a = ParseIP(TrimSpace(raw));
    if (!a || IsLoopback(*a) || a->IsUnspecified() || a->IsMulticast()) continue;
    if (IsLinkLocalUnicast(*a)) {
      if (profile.InterfaceName.empty()) continue;
      // The zone may be the name or the index: with index 12, both fe80::1 and fe80::1%12 get the
      // interface name as zone, so the duplicate check below keeps only one.
      if (!a->zone.empty() && a->zone != profile.InterfaceName && a->zone != std::to_string(profile.InterfaceIndex)) {
        continue;
      }
      a->zone = profile.InterfaceName;
    } else if (!a->zone.empty()) {
      continue;
    }
    std::string text = FormatIP(*a);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<TCPSource> physicalTCPSource(const std::string& address) {
  if (address.empty()) return std::nullopt;
  auto a = ParseIP(address);
  return TCPSource{a ? FormatIP(*a) : "", 0};
}

Result<physicalSocketControl> selectedPhysicalSocketControl(const PhysicalNetworkProfile& profile,
                                                            LocalAdapterLookup lookup) {
  auto source = ParseIP(physicalSourceAddress(profile));
  if (!source || source->IsUnspecified() || profile.InterfaceIndex <= 0 ||
      !usableWindowsInterfaceGUID(profile.InterfaceGUID)) {
    return Error::New("selected Windows interface has no usable IP identity");
  }
  if (!lookup) lookup = nativeWindowsLocalAdapter;
  const int64_t index = profile.InterfaceIndex;
  // Index, GUID and lookup are captured by value, so the control does not depend on the profile's
  // lifetime. The GUID catches an index that now belongs to another adapter.
  const std::string guid = normalizeWindowsInterfaceGUID(profile.InterfaceGUID);
  return physicalSocketControl(
      [index, guid, lookup](std::string_view network, std::string_view, uintptr_t raw_socket) -> Error {
        auto live = lookup(index);
        if (!live.ok() || !live->Up || !live->Hardware || normalizeWindowsInterfaceGUID(live->GUID) != guid) {
          return kErrPhysicalInterfaceChanged;
        }
        return pinSocketToAdapter(network, raw_socket, *live);
      });
}

}  // namespace velora
