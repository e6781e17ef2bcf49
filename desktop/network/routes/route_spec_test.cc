/*
 * Checks the route builders and row checks with literal input and compares both the results and
 * the exact error texts, so a reworded message fails here just as a changed rule does. The Windows
 * specs come first, from the split default pair through single targets to the mask checks, and the
 * generic journal rows follow. The tests share no state and can run in any order.
 */
#include "desktop/network/routes/route_spec.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(RouteSpecTest, SplitDefaultPair) {
  auto pair = newWindowsSplitDefaultRoutes(12);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(pair->size(), 2u);
  EXPECT_EQ((*pair)[0], (windowsRouteSpec{"0.0.0.0", "128.0.0.0", "0.0.0.0", 12, 1}));
  EXPECT_EQ((*pair)[1], (windowsRouteSpec{"128.0.0.0", "128.0.0.0", "0.0.0.0", 12, 1}));
  // One leading one in the netmask gives /1, so the pair divides IPv4 on the top address bit. Both
  // halves are longer than a /0, so they win over a default route by longest prefix.
  EXPECT_EQ(*windowsRoutePrefix((*pair)[0]), "0.0.0.0/1");
  EXPECT_EQ(*windowsRoutePrefix((*pair)[1]), "128.0.0.0/1");
  // The metric range is closed at the top: 65535 passes and 65536 is the first value refused.
  EXPECT_TRUE(newWindowsSplitDefaultRoutes(12, 65535).ok());
  EXPECT_EQ(newWindowsSplitDefaultRoutes(12, 65536).error().message(), "invalid Windows route metric 65536");
  EXPECT_EQ(newWindowsSplitDefaultRoutes(12, -1).error().message(), "invalid Windows route metric -1");
  // Index 0 is an error for the split pair, although newWindowsRouteSpec accepts it below.
  EXPECT_EQ(newWindowsSplitDefaultRoutes(0).error().message(), "invalid Windows interface index 0");
}

TEST(RouteSpecTest, NewRouteSpec) {
  auto spec = newWindowsRouteSpec(" 10.1.2.3/8 ", " 192.168.1.1 ", 3, 1);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(*spec, (windowsRouteSpec{"10.0.0.0", "255.0.0.0", "192.168.1.1", 3, 1}));
  // A bare address gets the /32 netmask, and an IPv4-mapped gateway is rewritten in dotted form.
  auto mapped = newWindowsRouteSpec("192.0.2.7", "::ffff:192.0.2.1", 0, 0);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(*mapped, (windowsRouteSpec{"192.0.2.7", "255.255.255.255", "192.0.2.1", 0, 0}));

  // Every row spoils one argument and keeps the others valid, so the message shows which check
  // fired. The mapped /104 target fails with the netmask message, not the target message.
  struct Case {
    std::string target, gateway;
    int index, metric;
    std::string error;
  } cases[] = {
      {"", "0.0.0.0", 1, 1, "Windows route target is empty"},
      {"10.0.0.0/8", "", 1, 1, "invalid Windows route gateway \"\""},
      {"10.0.0.0/8", "2001:db8::1", 1, 1, "invalid Windows route gateway \"2001:db8::1\""},
      {"10.0.0.0/8", "0.0.0.0", -1, 1, "invalid Windows interface index -1"},
      {"10.0.0.0/8", "0.0.0.0", 1, -1, "invalid Windows route metric -1"},
      {"2001:db8::/32", "0.0.0.0", 1, 1, "invalid Windows IPv4 route target \"2001:db8::/32\""},
      {"::ffff:10.0.0.0/104", "0.0.0.0", 1, 1, "invalid Windows IPv4 netmask for \"::ffff:10.0.0.0/104\""},
      {"10.0.0.0/33", "0.0.0.0", 1, 1, "invalid Windows IPv4 route target \"10.0.0.0/33\""},
      {"host.example", "0.0.0.0", 1, 1, "invalid Windows IPv4 route target \"host.example\""},
  };
  for (const Case& c : cases) {
    auto r = newWindowsRouteSpec(c.target, c.gateway, c.index, c.metric);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RouteSpecTest, ValidateAndPrefix) {
  EXPECT_EQ(windowsRoutePrefix({"10.1.2.3", "255.0.0.0", "0.0.0.0", 1, 1}).value(), "10.0.0.0/8");
  EXPECT_EQ(windowsRoutePrefix({"10.0.0.0", "0.0.0.0", "0.0.0.0", 1, 1}).value(), "0.0.0.0/0");
  EXPECT_EQ(windowsRoutePrefix({"10.0.0.0", "255.0.255.0", "0.0.0.0", 1, 1}).error().message(),
            "Windows route netmask \"255.0.255.0\" is not contiguous");
  EXPECT_EQ(validateWindowsRouteSpec({"x", "255.0.0.0", "0.0.0.0", 1, 1}).message(),
            "invalid Windows route destination \"x\"");
  EXPECT_EQ(validateWindowsRouteSpec({"10.0.0.0", "", "0.0.0.0", 1, 1}).message(),
            "invalid Windows route netmask \"\"");
  // An octet with a leading zero is refused, not read as octal or decimal.
  EXPECT_EQ(validateWindowsRouteSpec({"10.0.0.0", "255.0.0.0", "01.2.3.4", 1, 1}).message(),
            "invalid Windows route gateway \"01.2.3.4\"");
  // Validation accepts a netmask with gaps; only windowsRoutePrefix, which needs a mask length,
  // refuses the same 255.0.255.0.
  EXPECT_TRUE(validateWindowsRouteSpec({"10.0.0.0", "255.0.255.0", "0.0.0.0", 0, 0}).ok());
  EXPECT_EQ(FormatPlusV(windowsRouteSpec{"10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1}),
            "{Destination:10.0.0.0 Netmask:255.0.0.0 Gateway:0.0.0.0 InterfaceIndex:12 Metric:1}");
}

TEST(RouteSpecTest, GenericJournalRows) {
  EXPECT_EQ(routePrefix("default").value(), "0.0.0.0/0");
  EXPECT_EQ(routePrefix("10.0.0.0/8").value(), "10.0.0.0/8");
  EXPECT_EQ(routePrefix("192.0.2.1").value(), "192.0.2.1/32");
  EXPECT_EQ(routePrefix("10.1.2.3/8").value(), "10.0.0.0/8");
  // This parser does not trim, unlike newWindowsRouteSpec, and it refuses mapped addresses too.
  for (const char* bad : {" 10.0.0.0/8", "", "::ffff:10.0.0.1", "2001:db8::/32"}) {
    EXPECT_EQ(routePrefix(bad).error().message(), std::string("invalid IPv4 route \"") + bad + "\"");
  }
  EXPECT_TRUE((ownedRoute{"10.0.0.0/8", "", "eth0", 3}.validate().ok()));
  // The message names the interface even when the index is what fails.
  EXPECT_EQ((ownedRoute{"10.0.0.0/8", "", "eth0", 0}.validate().message()), "invalid recorded route interface \"eth0\"");
  EXPECT_EQ((ownedRoute{"10.0.0.0/8", "", "-eth0", 3}.validate().message()),
            "invalid recorded route interface \"-eth0\"");
  EXPECT_EQ((ownedRoute{"10.0.0.0/8", "", "eth 0", 3}.validate().message()),
            "invalid recorded route interface \"eth 0\"");
  EXPECT_EQ((ownedRoute{"10.1.0.0/8", "", "eth0", 3}.validate().message()),
            "invalid recorded route prefix \"10.1.0.0/8\"");
  EXPECT_EQ((ownedRoute{"10.0.0.0/8", "::ffff:1.2.3.4", "eth0", 3}.validate().message()),
            "invalid recorded gateway \"::ffff:1.2.3.4\"");
}

}  // namespace
}  // namespace velora
