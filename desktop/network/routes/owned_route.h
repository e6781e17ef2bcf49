// Owned routes: one route row as this system owns it, its identity key, and the
// comparisons that decide whether a row in the route table is still exactly the
// owned one.
//
// Owned routes are IPv4, protocol "NetMgmt", store "ActiveStore", with a positive
// interface index, a metric of at most 65535, a normalised adapter GUID and never the
// prefix 0.0.0.0/0 (`validate`). Rows of the route inventory use the same record with
// whatever protocol the system reports.
//
// Pure functions; thread-safe; portable.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/network/routes/route_spec.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr std::string_view kOwnedRouteProtocol = "NetMgmt";
inline constexpr std::string_view kOwnedRoutePolicyStore = "ActiveStore";

struct windowsOwnedRoute {
  windowsRouteSpec Spec;
  std::string InterfaceGUID;
  std::string Protocol;
  std::string PolicyStore;

  // Whether this row may be journaled, added or deleted as an owned route.
  Error validate() const;
  friend bool operator==(const windowsOwnedRoute&, const windowsOwnedRoute&) = default;
};

// "{Spec:{...} InterfaceGUID:... Protocol:NetMgmt PolicyStore:ActiveStore}"
std::string FormatPlusV(const windowsOwnedRoute& route);

// Adapter GUID text: trimmed, braces stripped from both ends, lower case.
std::string normalizeWindowsInterfaceGUID(std::string_view text);
bool validWindowsInterfaceGUID(std::string_view text);
bool usableWindowsInterfaceGUID(std::string_view text);

// "%s|%d" of the route's prefix ("" when it cannot be formed) and interface index.
std::string windowsOwnedRouteKey(const windowsOwnedRoute& route);
bool sameWindowsRouteKey(const windowsOwnedRoute& a, const windowsOwnedRoute& b);
// Same key, gateway, metric, normalised GUID, protocol and store.
bool sameWindowsOwnedRoute(const windowsOwnedRoute& a, const windowsOwnedRoute& b);

using windowsRouteInventory = std::unordered_map<std::string, std::vector<windowsOwnedRoute>>;
// Rows grouped by key, each group in inventory order.
windowsRouteInventory windowsRouteInventoryIndex(const std::vector<windowsOwnedRoute>& rows);
// Rows of `index` with the key of `route` (empty when none).
const std::vector<windowsOwnedRoute>& InventoryRowsFor(const windowsRouteInventory& index,
                                                       const std::string& key);

// Whether `route` is present exactly once among `rows`; an error when a same-key row
// differs from it or when it is there twice.
Result<bool> windowsOwnedRoutePresent(const std::vector<windowsOwnedRoute>& rows, const windowsOwnedRoute& route);

}  // namespace velora
