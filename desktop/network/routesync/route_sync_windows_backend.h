// The Windows route table of the route ownership service, as PowerShell commands and
// their strict reader: the guarded mutation that adds or removes exactly one owned route
// (refusing to replace or delete anything that is not exactly its own), the listings of
// the active and persistent stores, the parser of their JSON output and the rule for
// interface aliases. Command texts are built here on any platform and depend only on
// their inputs, so the route worker can authorise them by their exact text. Pure; any
// thread.
#pragma once

#include <string>
#include <vector>

#include "desktop/foundation/os/process.h"
#include "desktop/network/routesync/route_sync_os_route.h"
#include "desktop/network/routesync/route_sync_state.h"
#include "internal/runtime/result.h"

namespace velora {

// Non-empty valid UTF-8 of at most 256 code points without a control character.
bool routeSyncWindowsInventoryAlias(const std::string& alias);

// The guarded add (remove=false) or remove of the owned route of `prefix` on the
// journal's adapter (alias, index, metric; next hop on-link, protocol NetMgmt, active
// store).
gatewayCommand routeSyncWindowsMutation(const routeSyncState& state, const std::string& prefix, bool remove);

// Script statements that gather the routes of `stores` ("ActiveStore",
// "PersistentStore") of `family` ("IPv4", "IPv6") into $rows as listing records; a store
// without routes of the family adds none, any other failure stops the script.
std::string routeSyncWindowsCollectRoutes(const std::string& family, const std::vector<std::string>& stores);

// The listings: both stores of one family, or the persistent IPv4 store alone.
gatewayCommand routeSyncWindowsTwoStoreListing(bool ipv6);
gatewayCommand routeSyncWindowsPersistentListing();

// Whether a row is provably the route this service added for `record`: on the journal's
// adapter (alias, index) with its metric, on-link, protocol NetMgmt, in the active store.
bool routeSyncWindowsOwnedRow(const routeSyncState& record, const routeSyncOSRoute& row);

// The rows of a listing's output (a leading UTF-8 byte-order mark skipped).
Result<std::vector<routeSyncOSRoute>> parseRouteSyncWindowsRoutes(const std::string& output);

}  // namespace velora
