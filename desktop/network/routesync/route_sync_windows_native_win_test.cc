// The route ownership service's native listing of the active store against this
// machine's own route table: every IPv4 row joined with its adapter from the inventory.
#include <gtest/gtest.h>

#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routesync/route_sync_windows_native.h"

namespace velora {
namespace {

// Reads the table twice, through the listing and straight from the backend, and compares the two
// by position. It relies on the listing keeping the backend's order and on the routes not changing
// between the reads.
TEST(WindowsRouteSyncNativeTest, TheActiveStoreIsTheRouteTableWithEachRowsAdapter) {
  Result<std::vector<routeSyncOSRoute>> rows = nativeWindowsRouteSyncActiveRoutes(Context::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto backend = NewNativeRouteBackend();
  ASSERT_TRUE(backend.ok()) << backend.error().message();
  Result<std::vector<windowsOwnedRoute>> routes = (*backend)->List();
  ASSERT_TRUE(routes.ok()) << routes.error().message();

  // Equal sizes show that no route was dropped, and they let one index walk both lists below.
  ASSERT_EQ(rows->size(), routes->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const routeSyncOSRoute& row = (*rows)[i];
    const windowsOwnedRoute& route = (*routes)[i];
    SCOPED_TRACE(FormatPlusV(route));
    EXPECT_TRUE(row.Exists);
    // The row holds a parsed prefix, so it is written back as address/bits to compare with the
    // route's own text.
    EXPECT_EQ(netaddr::FormatIPAddr(row.Prefix.addr) + "/" + std::to_string(row.Prefix.bits),
              *windowsRoutePrefix(route.Spec));
    EXPECT_EQ(row.IfIndex, route.Spec.InterfaceIndex);
    EXPECT_EQ(row.Gateway, route.Spec.Gateway);
    EXPECT_FALSE(row.Device.empty()) << "the adapter's name from the inventory";
    EXPECT_EQ(row.Table, "ActiveStore");
  }
}

// The context is cancelled before the call, so the check at the top of the listing must answer
// with kErrCanceled ahead of the adapter inventory.
TEST(WindowsRouteSyncNativeTest, ACancelledListingReadsNothing) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  Result<std::vector<routeSyncOSRoute>> rows = nativeWindowsRouteSyncActiveRoutes(cancelled);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace velora
