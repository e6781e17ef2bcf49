/*
 * Pins the rules that owned-route handling rests on: how GUID text is normalised and checked,
 * which rows `validate` refuses, what makes two rows share a key or count as the same route, and
 * when a route is reported present. Rows come from the shared `Owned` helper, whose omitted
 * arguments give a valid owned row, so each bad row differs from a good one in a single field.
 * Nothing here touches a real route table.
 */
#include "desktop/network/routes/owned_route.h"

#include <gtest/gtest.h>

#include "desktop/network/routes/route_test_util.h"

namespace velora {
namespace {

using testing_routes::kGuidA;
using testing_routes::Owned;

TEST(OwnedRouteTest, GuidText) {
  // Surrounding spaces go first, then braces at both ends, even the unmatched second one here.
  EXPECT_EQ(normalizeWindowsInterfaceGUID("  {ABCDEF01-2345-6789-ABCD-EF0123456789}} "),
            "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_TRUE(validWindowsInterfaceGUID("{ABCDEF01-2345-6789-ABCD-EF0123456789}"));
  // The last group has 11 digits instead of 12.
  EXPECT_FALSE(validWindowsInterfaceGUID("abcdef01-2345-6789-abcd-ef012345678"));
  EXPECT_FALSE(validWindowsInterfaceGUID("abcdef01x2345-6789-abcd-ef0123456789"));
  // The all-zero GUID is well formed but names no adapter, so valid and usable differ on it.
  EXPECT_TRUE(validWindowsInterfaceGUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(usableWindowsInterfaceGUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(usableWindowsInterfaceGUID(kGuidA));
}

TEST(OwnedRouteTest, ValidateRefusesUnsafeRows) {
  EXPECT_TRUE(Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 65535).validate().ok());
  // `validate` asks for a valid GUID, not a usable one, so the all-zero text passes; 65535 above
  // is the highest metric allowed.
  EXPECT_TRUE(Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, "00000000-0000-0000-0000-000000000000").validate().ok());
  // In order: default prefix, zero index, metric one past the limit, foreign protocol, foreign
  // store, upper-case GUID, braced GUID, mask with a gap. Both GUIDs would be fine once
  // normalised, but `validate` does not normalise for the caller.
  const windowsOwnedRoute unsafe[] = {
      Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 1),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 0, 1),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 65536),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, kGuidA, "Dhcp"),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, kGuidA, "NetMgmt", "PersistentStore"),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, "11111111-2222-3333-4444-55555555555A"),
      Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, "{11111111-2222-3333-4444-555555555555}"),
      Owned("10.0.0.0", "255.0.255.0", "0.0.0.0", 12, 1),
  };
  for (const windowsOwnedRoute& r : unsafe) {
    Error err = r.validate();
    ASSERT_FALSE(err.ok()) << FormatPlusV(r);
    EXPECT_EQ(err.message(), "unsafe Windows owned route " + FormatPlusV(r));
  }
  // A malformed address is reported with its own message, not the general "unsafe" one.
  EXPECT_EQ(Owned("x", "255.0.0.0", "0.0.0.0", 12, 1).validate().message(), "invalid Windows route destination \"x\"");
  EXPECT_EQ(FormatPlusV(Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1)),
            "{Spec:{Destination:10.0.0.0 Netmask:255.0.0.0 Gateway:0.0.0.0 InterfaceIndex:12 Metric:1} "
            "InterfaceGUID:11111111-2222-3333-4444-555555555555 Protocol:NetMgmt PolicyStore:ActiveStore}");
}

TEST(OwnedRouteTest, KeyAndComparison) {
  const windowsOwnedRoute a = Owned("10.1.2.3", "255.0.0.0", "0.0.0.0", 12, 1);
  const windowsOwnedRoute b = Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(windowsOwnedRouteKey(a), "10.0.0.0/8|12");
  EXPECT_TRUE(sameWindowsOwnedRoute(a, b));
  EXPECT_FALSE(sameWindowsOwnedRoute(a, Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 2)));
  EXPECT_FALSE(sameWindowsOwnedRoute(a, Owned("10.0.0.0", "255.0.0.0", "10.0.0.1", 12, 1)));
  // Gateway and metric are outside the key.
  EXPECT_TRUE(sameWindowsRouteKey(a, Owned("10.0.0.0", "255.0.0.0", "10.0.0.1", 12, 9)));
  EXPECT_FALSE(sameWindowsRouteKey(a, Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 13, 1)));
  // A mask with a gap has no prefix length, so only the index part of the key remains.
  EXPECT_EQ(windowsOwnedRouteKey(Owned("10.0.0.0", "255.0.255.0", "0.0.0.0", 4, 1)), "|4");
}

TEST(OwnedRouteTest, Presence) {
  const windowsOwnedRoute route = Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1);
  EXPECT_FALSE(windowsOwnedRoutePresent({}, route).value());
  // The row on interface 13 has another key and is ignored.
  EXPECT_TRUE(windowsOwnedRoutePresent({Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 13, 1), route}, route).value());
  EXPECT_EQ(windowsOwnedRoutePresent({route, route}, route).error().message(),
            "ambiguous owned Windows route; preserving it");
  // The key matches but the metric is 7 instead of 1, which is an error and not a plain "absent".
  auto changed = windowsOwnedRoutePresent({Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 7)}, route);
  EXPECT_EQ(changed.error().message(),
            "owned Windows route changed; preserving it: {Destination:10.0.0.0 Netmask:255.0.0.0 Gateway:0.0.0.0 "
            "InterfaceIndex:12 Metric:7}");
  const windowsRouteInventory index = windowsRouteInventoryIndex({route, Owned("10.1.0.0", "255.255.0.0", "0.0.0.0", 12, 1)});
  EXPECT_EQ(InventoryRowsFor(index, "10.0.0.0/8|12").size(), 1u);
  EXPECT_TRUE(InventoryRowsFor(index, "10.2.0.0/16|12").empty());
}

}  // namespace
}  // namespace velora
