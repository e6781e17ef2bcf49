/*
 * Reads the active route store through the IP Helper API and passes it to the shared checks. The
 * adapter inventory is taken first, then the route list, and nativeInterface is called back last,
 * while the rows are built. That order lets the checks notice an interface that was replaced
 * between the inventory and the lookup. winsock2.h has to precede windows.h, which could otherwise
 * bring in the conflicting older winsock.h.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routesync/route_sync_windows_native.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// Every adapter, hidden ones included, by index, friendly name and LUID.
Result<std::vector<routeSyncNativeAdapter>> nativeAdapterInventory() {
  ULONG size = 16384;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the needed length to `size`, and the next pass allocates that
  // much. Adapters can appear in between, so it may overflow again; after four tries the overflow
  // is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_UNICAST,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // No adapters is an empty inventory, not a failure; any route listed later then fails for want
  // of its adapter.
  if (rc == ERROR_NO_DATA) return std::vector<routeSyncNativeAdapter>{};
  if (rc != NO_ERROR) return Errorf("GetAdaptersAddresses: Windows error %d", static_cast<int>(rc));
  std::vector<routeSyncNativeAdapter> adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    // IfIndex is 0 on an interface without IPv4, so the IPv6 index stands in for it.
    const int64_t index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    adapters.push_back({index, a->FriendlyName ? WideToUtf8(a->FriendlyName) : std::string(), a->Luid.Value});
  }
  return adapters;
}

Result<routeSyncNativeInterface> nativeInterface(int64_t index) {
  // There is no direct step from index to GUID, so the LUID is resolved first and both are
  // returned as one identity.
  NET_LUID luid{};
  if (DWORD rc = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &luid); rc != NO_ERROR) {
    return Errorf("Windows interface %d: Windows error %d", index, static_cast<int>(rc));
  }
  GUID guid{};
  if (DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR) {
    return Errorf("Windows interface %d GUID: Windows error %d", index, static_cast<int>(rc));
  }
  // The form the native route listing gives its rows' GUIDs.
  char text[40];
  // The text is 36 characters, 8-4-4-4-12 with four hyphens, so it fits in 40 bytes with its
  // terminator.
  std::snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return routeSyncNativeInterface{luid.Value, normalizeWindowsInterfaceGUID(text)};
}

}  // namespace

Result<std::vector<routeSyncOSRoute>> nativeWindowsRouteSyncActiveRoutes(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  Result<std::vector<routeSyncNativeAdapter>> adapters = nativeAdapterInventory();
  if (!adapters.ok()) return adapters.error();
  Result<std::unique_ptr<windowsOwnedRouteBackend>> backend = NewNativeRouteBackend();
  if (!backend.ok()) return backend.error();
  Result<std::vector<windowsOwnedRoute>> routes = (*backend)->List();
  if (!routes.ok()) return routes.error();
  // The identity callback asks the system now, after both reads, rather than reusing LUIDs from
  // the inventory.
  return routeSyncWindowsNativeRows(ctx, *adapters, *routes, nativeInterface);
}

}  // namespace velora
