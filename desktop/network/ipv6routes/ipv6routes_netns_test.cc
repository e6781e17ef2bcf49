// The rtnetlink route system in a namespace of the test's own, with a dummy adapter.
#include <gtest/gtest.h>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

TEST(IPv6RouteSystemNetnsTest, AddListVerifyAndRepair) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root to create network namespaces";
  auto ns = testsupport::NetNs::Create("v6r");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE((*ns)->Exec({"ip", "link", "add", "vtun", "type", "veth", "peer", "name", "vpeer"}).ok());
  ASSERT_TRUE((*ns)->Exec({"ip", "link", "set", "vtun", "up"}).ok());
  // A veth end has carrier only while its peer is up too, so both ends are raised.
  ASSERT_TRUE((*ns)->Exec({"ip", "link", "set", "vpeer", "up"}).ok());
  std::string out;
  ASSERT_TRUE((*ns)->Exec({"cat", "/sys/class/net/vtun/ifindex"}, &out).ok());
  // The kernel assigns the index, so it is read back; stoi stops at the newline that ends the
  // file.
  const int64_t index = std::stoi(out);

  auto system = (*ns)->CallInside<std::shared_ptr<IPv6RouteSystem>>(
      []() -> Result<std::shared_ptr<IPv6RouteSystem>> { return platformIPv6RouteSystem(); });
  ASSERT_TRUE(system.ok());
  // The socket opens on first use: make that happen inside the namespace.
  auto first = (*ns)->CallInside<std::vector<ipv6OSRoute>>(
      [&]() -> Result<std::vector<ipv6OSRoute>> { return (*system)->List(Context::Background()); });
  ASSERT_TRUE(first.ok()) << first.error().message();

  // The nodad option skips duplicate address detection, so the address is usable at once.
  ASSERT_TRUE((*ns)->Exec({"ip", "-6", "addr", "add", "2001:db8:5::7/64", "dev", "vtun", "nodad"}).ok());
  // This call runs outside the namespace and still sees vtun, since a netlink socket stays tied to
  // the namespace it was opened in.
  auto addresses = (*system)->Addresses(Context::Background());
  ASSERT_TRUE(addresses.ok());
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), ipv6InterfaceAddress{index, "2001:db8:5::7/64"}),
            addresses->end());

  // The name has to be vtun as well as the index, because missing compares both with each listed
  // row.
  desktopIPv6Routes routes("vtun", "fdab:739c:8061::2", index, {"8000::/1", "::/1"}, 7, *system);
  ASSERT_TRUE(routes.add(Context::Background(), {"8000::/1", "::/1"}).ok());
  ASSERT_TRUE(routes.verify(Context::Background(), false).ok());
  // The string still holds the interface index from the earlier command.
  out.clear();
  ASSERT_TRUE((*ns)->Exec({"ip", "-6", "route", "show", "::/1"}, &out).ok());
  // The tool's own output is checked, so the protocol number is seen as the kernel stores it and
  // not as List translates it.
  EXPECT_NE(out.find("dev vtun proto 233 metric 7"), std::string::npos) << out;

  ASSERT_TRUE((*ns)->Exec({"ip", "-6", "route", "del", "::/1", "dev", "vtun", "metric", "7"}).ok());
  EXPECT_EQ(routes.verify(Context::Background(), false).message(), "IPv6 tunnel route ::/1 is missing");
  ASSERT_TRUE(routes.verify(Context::Background(), true).ok());

  // The kernel keeps routes to one prefix with different metrics side by side, so this adds a
  // second row beside the one with metric 7. The repair stops at that conflict and adds nothing.
  ASSERT_TRUE((*ns)->Exec({"ip", "-6", "route", "add", "8000::/1", "dev", "vtun", "metric", "300"}).ok());
  EXPECT_EQ(routes.verify(Context::Background(), true).message(), "conflicting IPv6 tunnel route 8000::/1");
}

}  // namespace
}  // namespace velora
