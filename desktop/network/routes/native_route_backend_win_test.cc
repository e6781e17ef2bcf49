// The IP Helper backend against this machine's own route table. Reading is safe anywhere;
// nothing here adds or deletes a route: the cases that reach the write path stop at the
// adapter identity check, before any route call.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <map>

#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_backend.h"

namespace velora {
namespace {

std::unique_ptr<windowsOwnedRouteBackend> Backend() {
  auto backend = NewNativeRouteBackend();
  EXPECT_TRUE(backend.ok()) << backend.error().message();
  return backend.ok() ? std::move(*backend) : nullptr;
}

TEST(WindowsNativeRouteBackendTest, ListReadsEveryIPv4RowWithItsAdapterIdentity) {
  auto backend = Backend();
  ASSERT_NE(backend, nullptr);
  Result<std::vector<windowsOwnedRoute>> routes = backend->List();
  ASSERT_TRUE(routes.ok()) << routes.error().message();

  PMIB_IPFORWARD_TABLE2 table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_INET, &table), static_cast<DWORD>(NO_ERROR));
  const ULONG rows = table->NumEntries;
  FreeMibTable(table);
  ASSERT_EQ(routes->size(), rows) << "one owned-route row per system row";

  // System rows (the default route, on-link routes) are no owned routes, so they need not
  // pass the owned-route checks; their fields must still read back whole.
  std::map<int, std::string> guidOfIndex;
  for (const windowsOwnedRoute& route : *routes) {
    SCOPED_TRACE(FormatPlusV(route));
    EXPECT_TRUE(windowsRoutePrefix(route.Spec).ok());
    EXPECT_GT(route.Spec.InterfaceIndex, 0);
    EXPECT_FALSE(route.Protocol.empty());
    EXPECT_TRUE(validWindowsInterfaceGUID(route.InterfaceGUID)) << route.InterfaceGUID;
    EXPECT_EQ(route.InterfaceGUID, normalizeWindowsInterfaceGUID(route.InterfaceGUID));
    EXPECT_EQ(route.PolicyStore, kOwnedRoutePolicyStore);
    auto [known, fresh] = guidOfIndex.emplace(route.Spec.InterfaceIndex, route.InterfaceGUID);
    EXPECT_EQ(known->second, route.InterfaceGUID) << "one adapter, one identity";
  }
}

// A journaled route names its adapter by index and GUID; when the index now belongs to
// another adapter (or to none) the backend must refuse rather than touch that adapter's
// routes.
TEST(WindowsNativeRouteBackendTest, AddAndDeleteRefuseAnAdapterWhoseIdentityChanged) {
  auto backend = Backend();
  ASSERT_NE(backend, nullptr);
  Result<std::vector<windowsOwnedRoute>> routes = backend->List();
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  if (routes->empty()) GTEST_SKIP() << "this machine has no IPv4 route to take an adapter from";
  const windowsOwnedRoute& live = routes->front();

  auto spec = newWindowsRouteSpec("198.51.100.0/24", "0.0.0.0", live.Spec.InterfaceIndex, 5);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  const std::string otherGUID =
      live.InterfaceGUID == "00000000-0000-0000-0000-00000000abcd" ? "00000000-0000-0000-0000-00000000abce"
                                                                   : "00000000-0000-0000-0000-00000000abcd";
  const windowsOwnedRoute moved{*spec, otherGUID, "NetMgmt", std::string(kOwnedRoutePolicyStore)};
  ASSERT_TRUE(moved.validate().ok()) << moved.validate().message();

  auto gone = newWindowsRouteSpec("198.51.100.0/24", "0.0.0.0", 0x7ffffff0, 5);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  const windowsOwnedRoute vanished{*gone, live.InterfaceGUID, "NetMgmt", std::string(kOwnedRoutePolicyStore)};

  struct Case {
    const char* name;
    const windowsOwnedRoute& route;
  } cases[] = {{"index of another adapter", moved}, {"index of no adapter", vanished}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(backend->Add(c.route).ok());
    EXPECT_FALSE(backend->Delete(c.route).ok());
  }
  Result<std::vector<windowsOwnedRoute>> after = backend->List();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->size(), routes->size()) << "nothing was added";
}

}  // namespace
}  // namespace velora
