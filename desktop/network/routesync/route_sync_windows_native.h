// The Windows route table of the route ownership service without PowerShell where it
// can be had natively: the active store read through the IP Helper API and checked
// against the adapter inventory, and the hybrid listing that joins it with the
// persistent store (which only PowerShell lists). The checks are pure and run on any
// platform; the native reads are Windows-only (route_sync_windows_native_win.cc).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routesync/route_sync_os_route.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// One adapter of the native inventory.
struct routeSyncNativeAdapter {
  int64_t index = 0;
  std::string alias;
  uint64_t luid = 0;
};

// The identity of an interface index as the system reports it now.
struct routeSyncNativeInterface {
  uint64_t luid = 0;
  std::string guid;
};

using routeSyncNativeIdentity = std::function<Result<routeSyncNativeInterface>(int64_t index)>;
using routeSyncRouteListing = std::function<Result<std::vector<routeSyncOSRoute>>(const Ctx&)>;

// The active-store rows of a native route listing: every route's adapter must be in the
// inventory under an acceptable alias and still carry the inventory's LUID, and every
// route must name that adapter's GUID and the active store. One bad route fails all.
Result<std::vector<routeSyncOSRoute>> routeSyncWindowsNativeRows(const Ctx& ctx,
                                                                 const std::vector<routeSyncNativeAdapter>& adapters,
                                                                 const std::vector<windowsOwnedRoute>& routes,
                                                                 const routeSyncNativeIdentity& identity);

// The active store through the IP Helper API (Windows; elsewhere an error).
Result<std::vector<routeSyncOSRoute>> nativeWindowsRouteSyncActiveRoutes(const Ctx& ctx);

// The active rows followed by the persistent rows, each checked to come from its store.
Result<std::vector<routeSyncOSRoute>> routeSyncWindowsHybridRoutes(const Ctx& ctx, const routeSyncRouteListing& active,
                                                                   const routeSyncRouteListing& persistent);

}  // namespace velora
