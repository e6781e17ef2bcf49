/*
 * Exercises the route checks with hand-built adapters, routes and identity callbacks, so no real
 * route table is touched. The first tests cover the native rows and their rejections, then the
 * joining of the two stores. The later ones check the set of commands the worker may run and the
 * scripts inside its listing commands. The small builders produce valid values by default, and a
 * test overrides just the argument it wants to be wrong.
 */
#include "desktop/network/routesync/route_sync_windows_native.h"

#include <gtest/gtest.h>

#include "desktop/network/routes/route_spec.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "desktop/network/routesync/route_sync_worker_frames.h"

namespace velora {
namespace {

constexpr const char* kGuid = "5a3c0b52-1f0e-4c39-9d6e-0b8f1a2c3d4e";

// The defaults match what Identity reports and the store the checks demand, so a plain call gives
// an acceptable route when the index is in the inventory.
windowsOwnedRoute NativeRoute(const std::string& target, int index, const std::string& guid = kGuid,
                              const std::string& store = "ActiveStore") {
  Result<windowsRouteSpec> spec = newWindowsRouteSpec(target, "0.0.0.0", index, 33435);
  EXPECT_TRUE(spec.ok());
  return windowsOwnedRoute{*spec, guid, "NetMgmt", store};
}

// Answers the same for every index. The lambda copies the `calls` pointer, not the counter, so the
// counter must outlive the returned callback.
routeSyncNativeIdentity Identity(uint64_t luid, const std::string& guid = kGuid, int* calls = nullptr) {
  return [=](int64_t) -> Result<routeSyncNativeInterface> {
    if (calls) ++*calls;
    return routeSyncNativeInterface{luid, guid};
  };
}

TEST(RouteSyncWindowsNative, ActiveRowsFromTheNativeInventory) {
  // The index 0 entry must be skipped without an error, and adapter 3 has no route, so neither may
  // affect the result.
  const std::vector<routeSyncNativeAdapter> adapters = {{7, "Velora VPN", 77}, {0, "", 5}, {3, "Ethernet", 33}};
  int calls = 0;
  Result<std::vector<routeSyncOSRoute>> rows = routeSyncWindowsNativeRows(
      Context::Background(), adapters, {NativeRoute("10.9.0.0/24", 7), NativeRoute("10.9.1.0/24", 7)},
      Identity(77, kGuid, &calls));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(calls, 1);  // one identity lookup per index
  const routeSyncOSRoute& r = (*rows)[0];
  EXPECT_EQ(routeSyncPrefixText(r.Prefix), "10.9.0.0/24");
  EXPECT_EQ(r.Device, "Velora VPN");
  EXPECT_EQ(r.IfIndex, 7);
  EXPECT_EQ(r.Gateway, "0.0.0.0");
  EXPECT_EQ(r.Metric, 33435u);
  EXPECT_EQ(r.Protocol, "NetMgmt");
  EXPECT_EQ(r.Table, "ActiveStore");
}

TEST(RouteSyncWindowsNative, OneBadRouteFailsTheListing) {
  // One adapter inventory, one suspect route and one identity answer, with the exact message
  // expected from the first check that fails.
  struct Case {
    const char* name;
    std::vector<routeSyncNativeAdapter> adapters;
    windowsOwnedRoute route;
    routeSyncNativeIdentity identity;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"index missing from the inventory", {{7, "Velora VPN", 77}}, NativeRoute("10.9.0.0/24", 8), Identity(77),
       "Windows native route adapter is absent or invalid"},
      {"alias with a line feed", {{7, "Velora\nVPN", 77}}, NativeRoute("10.9.0.0/24", 7), Identity(77),
       "Windows native route adapter is absent or invalid"},
      {"two adapters share an index", {{7, "A", 77}, {7, "B", 78}}, NativeRoute("10.9.0.0/24", 7), Identity(77),
       "ambiguous Windows native route adapter index"},
      {"LUID changed after the inventory", {{7, "Velora VPN", 77}}, NativeRoute("10.9.0.0/24", 7), Identity(78),
       "Windows native route adapter identity changed after inventory"},
      {"route names another GUID", {{7, "Velora VPN", 77}},
       NativeRoute("10.9.0.0/24", 7, "00000000-0000-0000-0000-000000000001"), Identity(77),
       "Windows native route identity or store changed"},
      {"route from the persistent store", {{7, "Velora VPN", 77}},
       NativeRoute("10.9.0.0/24", 7, kGuid, "PersistentStore"), Identity(77),
       "Windows native route identity or store changed"},
      {"identity lookup fails", {{7, "Velora VPN", 77}}, NativeRoute("10.9.0.0/24", 7),
       [](int64_t) -> Result<routeSyncNativeInterface> { return Error::New("interface gone"); }, "interface gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<routeSyncOSRoute>> rows = routeSyncWindowsNativeRows(
        Context::Background(), c.adapters, {NativeRoute("10.8.0.0/16", c.adapters[0].index), c.route}, c.identity);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), c.want);
  }
}

// Sets just the two fields that the hybrid check reads.
routeSyncOSRoute Row(const std::string& store, bool exists = true) {
  routeSyncOSRoute r;
  r.Exists = exists;
  r.Table = store;
  return r;
}

TEST(RouteSyncWindowsNative, HybridListingChecksEachStore) {
  // Wraps fixed rows as a listing that succeeds whatever the context, so any cancellation error
  // must come from the function under test.
  auto listing = [](std::vector<routeSyncOSRoute> rows) {
    return [rows](const Ctx&) -> Result<std::vector<routeSyncOSRoute>> { return rows; };
  };
  Result<std::vector<routeSyncOSRoute>> both = routeSyncWindowsHybridRoutes(
      Context::Background(), listing({Row("ActiveStore")}), listing({Row("PersistentStore"), Row("PersistentStore")}));
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0].Table, "ActiveStore");
  // A persistent row in the active listing must be refused, and the message names the store that
  // was asked for, not the one found.
  EXPECT_EQ(routeSyncWindowsHybridRoutes(Context::Background(), listing({Row("PersistentStore")}), listing({}))
                .error()
                .message(),
            "Windows ActiveStore inventory returned another store or an absent route");
  // Here the store name is right and Exists alone is false; both conditions share one message.
  EXPECT_EQ(routeSyncWindowsHybridRoutes(Context::Background(), listing({}), listing({Row("PersistentStore", false)}))
                .error()
                .message(),
            "Windows PersistentStore inventory returned another store or an absent route");
  Error listing_error = Error::New("listing failed");
  // The failure of the second listing must come back recognisable as the same error, although the
  // first listing succeeded.
  EXPECT_TRUE(routeSyncWindowsHybridRoutes(
                  Context::Background(), listing({}),
                  [&](const Ctx&) -> Result<std::vector<routeSyncOSRoute>> { return listing_error; })
                  .error()
                  .Is(listing_error));
  // Both listings would succeed with no rows, so without the context check the call would return
  // an empty table instead of kErrCanceled.
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_TRUE(routeSyncWindowsHybridRoutes(ended, listing({}), listing({})).error().Is(kErrCanceled));
}

TEST(RouteSyncWindowsNative, WorkerCapabilityCoversWantedAndJournaledPrefixes) {
  routeSyncState state;
  state.TUN = "Velora VPN";
  state.IfIndex = 7;
  state.Metric = 33435;
  // One prefix comes from the saved state and another from the wanted list, so the union is needed
  // to cover both.
  state.Routes = {{"10.1.0.0/16", "created"}};
  Result<std::vector<routeSyncPrefix>> wanted = routeSyncPrefixes({"10.2.0.0/24"});
  ASSERT_TRUE(wanted.ok());
  std::vector<gatewayCommand> v4 = routeSyncWorkerCapability(state, *wanted);
  // One persistent listing plus an add and a remove for each of two prefixes: 1 + 2 * 2 = 5.
  ASSERT_EQ(v4.size(), 5u);
  EXPECT_EQ(v4[0].Args, routeSyncWindowsPersistentListing().Args);
  for (const char* prefix : {"10.1.0.0/16", "10.2.0.0/24"}) {
    for (bool remove : {false, true}) {
      // Rebuilt from the same state, so equal arguments mean that exactly this mutation is
      // permitted.
      const gatewayCommand c = routeSyncWindowsMutation(state, prefix, remove);
      EXPECT_TRUE(std::any_of(v4.begin(), v4.end(), [&](const gatewayCommand& a) { return a.Args == c.Args; }))
          << prefix << " " << remove;
    }
  }
  state.VPNIPv6 = "fd00::2";
  std::vector<gatewayCommand> v6 = routeSyncWorkerCapability(state, *wanted);
  // A VPN IPv6 address adds the two-store listing right after the persistent one, which makes six
  // and puts it at index 1.
  ASSERT_EQ(v6.size(), 6u);
  EXPECT_EQ(v6[1].Args, routeSyncWindowsTwoStoreListing(true).Args);
  // Giving each command's own Program as the expected path makes the path comparison hold, which
  // leaves the argument shape and the payload to be tested.
  for (const gatewayCommand& c : v6) EXPECT_TRUE(routeSyncWorkerEncodedCommand(c, c.Program).ok());
}

TEST(RouteSyncWindowsNative, ListingsLeaveTheirArrayAsScriptOutput) {
  // The worker carries only what a script outputs; a listing that wrote to the console
  // itself would corrupt the worker's response stream.
  for (const gatewayCommand& c : {routeSyncWindowsPersistentListing(), routeSyncWindowsTwoStoreListing(false),
                                  routeSyncWindowsTwoStoreListing(true)}) {
    // The payload is the fifth argument, right after "-EncodedCommand".
    std::optional<std::string> utf16 = routeSyncBase64Decode(c.Args[4]);
    ASSERT_TRUE(utf16);
    std::string script;
    // Keeps the low byte of each little-endian UTF-16 unit, which restores ASCII text and is
    // enough for the searches below.
    for (size_t i = 0; i < utf16->size(); i += 2) script += (*utf16)[i];
    EXPECT_EQ(script.find("[Console]::Out.Write"), std::string::npos);
    // The script has to end with the conversion itself, so the JSON array is what it outputs; the
    // @() wrapper keeps a single row an array.
    EXPECT_TRUE(script.ends_with("ConvertTo-Json -InputObject @($rows) -Depth 4 -Compress"));
  }
}

}  // namespace
}  // namespace velora
