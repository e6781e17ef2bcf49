/*
 * Pins the text exchanged with the Linux ip tool: the argument lists that go out and the JSON that
 * comes back. The tests feed literal strings to the command builders and parsers, so they need
 * neither root nor a real route table. A listed route ends up plain, marked Complex, or fails the
 * parse of its whole table, while a set of policy rules gives one error whose empty message means
 * acceptance.
 */
#include "desktop/network/routesync/route_sync_linux_tables.h"

#include <gtest/gtest.h>

#include "desktop/network/routesync/route_sync_prefixes.h"

namespace velora {
namespace {

TEST(RouteSyncLinuxTables, Commands) {
  const gatewayCommand add = routeSyncLinuxRouteCommand("/usr/sbin/ip", "10.9.0.0/24", false, "tun0", 1073741824);
  // The metric goes out as plain decimal text, and the family switch comes first because ip reads
  // its options before the object name.
  EXPECT_EQ(add.Args, (std::vector<std::string>{"-4", "route", "add", "10.9.0.0/24", "dev", "tun0", "proto", "242",
                                                "metric", "1073741824"}));
  EXPECT_EQ(routeSyncLinuxRouteCommand("/usr/sbin/ip", "2001:db8::/32", true, "tun0", 5).Args[0], "-6");
  // The lookup covers every table, not just main, and asks for JSON (-j) with numeric names (-N),
  // which is why the parser must accept numbers for protocol and table.
  EXPECT_EQ(routeSyncLinuxTableCommand("/usr/sbin/ip", "-4", "10.9.0.0/24").Args,
            (std::vector<std::string>{"-N", "-j", "-4", "route", "show", "table", "all", "exact", "10.9.0.0/24"}));
}

TEST(RouteSyncLinuxTables, RowsTable) {
  // One row for each shape the parser must tell apart: the default route, a numeric protocol, a
  // bare host address, a multipath route and a flagged route.
  const std::string out = R"([
    {"dst":"default","gateway":"10.0.0.1","dev":"eth0","protocol":"static","flags":[]},
    {"dst":"10.9.0.0/24","dev":"tun0","protocol":242,"scope":"link","metric":1073741824,"flags":[]},
    {"dst":"10.2.3.4","dev":"tun0","protocol":"kernel","type":"local","table":255,"prefsrc":"10.2.3.4","flags":[]},
    {"dst":"10.8.0.0/16","dev":"tun0","nexthops":[{"dev":"a"}]},
    {"dst":"10.7.0.0/16","dev":"tun0","flags":["linkdown"]}
  ])";
  Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncLinuxFamily(out, "-4");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ(routeSyncPrefixText((*rows)[0].Prefix), "0.0.0.0/0");
  // JSON numbers for protocol and table are turned into text, so 242 compares equal to "242"
  // whichever form ip prints.
  EXPECT_EQ((*rows)[1].Protocol, "242");
  EXPECT_EQ((*rows)[1].Metric, 1073741824u);
  EXPECT_FALSE((*rows)[1].Complex);
  EXPECT_EQ(routeSyncPrefixText((*rows)[2].Prefix), "10.2.3.4/32");
  EXPECT_EQ((*rows)[2].Table, "255");
  EXPECT_TRUE((*rows)[3].Complex);  // multipath
  EXPECT_TRUE((*rows)[4].Complex);  // a device without carrier
}

TEST(RouteSyncLinuxTables, PrefAndFamilies) {
  auto complex = [](const std::string& json, const std::string& family) {
    auto rows = parseRouteSyncLinuxFamily(json, family);
    EXPECT_TRUE(rows.ok()) << json;
    // An unreadable or empty result gives false, so the EXPECT_TRUE above is what keeps a parse
    // failure from passing as "not complex".
    return rows.ok() && !rows->empty() && (*rows)[0].Complex;
  };
  // A medium preference is the ordinary value for IPv6 and stays plain. The same attribute on an
  // IPv4 row makes it complex, as does a type that is present but null.
  EXPECT_FALSE(complex(R"([{"dst":"2001:db8::/32","dev":"t","pref":"medium"}])", "-6"));
  EXPECT_TRUE(complex(R"([{"dst":"2001:db8::/32","dev":"t","pref":"high"}])", "-6"));
  EXPECT_TRUE(complex(R"([{"dst":"10.0.0.0/8","dev":"t","pref":"medium"}])", "-4"));
  EXPECT_TRUE(complex(R"([{"dst":"10.0.0.0/8","dev":"t","type":null}])", "-4"));
  EXPECT_TRUE(parseRouteSyncLinuxFamily("[]", "-4")->empty());
  // A wrongly typed field or a top level that is not an array rejects the table. In the third case
  // both the dst and the metric are bad, and the expected text shows that the metric's type is
  // reported first.
  struct Case {
    std::string out, family, want;
  } errors[] = {
      {"null", "-4", "invalid IPv4 OS route table"},
      {"{}", "-6", "invalid IPv4 OS route table"},
      {R"([{"dst":"x","metric":"1"}])", "-4", "invalid IPv4 OS route table"},
      {R"([{"dst":"2001:db8::/32"}])", "-4", "cannot parse OS route \"2001:db8::/32\""},
      {R"([{"dst":"::ffff:10.0.0.0/104"}])", "-6", "cannot parse OS route \"::ffff:10.0.0.0/104\""},
  };
  for (const Case& c : errors) {
    auto rows = parseRouteSyncLinuxFamily(c.out, c.family);
    ASSERT_FALSE(rows.ok()) << c.out;
    EXPECT_EQ(rows.error().message(), c.want);
  }
}

TEST(RouteSyncLinuxTables, PolicyRules) {
  // These are the three rules Linux sets up for IPv4: local at 0, main at 32766 and default at
  // 32767. IPv6 has only the first two, so the same pair is accepted with ipv6 true and refused
  // with it false.
  const std::string defaults =
      R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"},)"
      R"({"priority":32767,"src":"all","table":"default"}])";
  struct Case {
    std::string out;
    bool ipv6;
    std::string want;
  } cases[] = {
      {defaults, false, ""},
      {R"([{"priority":0,"src":"all","table":255},{"priority":32766,"src":"all","table":254}])", true, ""},
      {R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"}])", false,
       "custom policy routing is not supported by route synchronization"},
      {R"([{"priority":0,"src":"all","table":"local"},{"priority":100,"src":"all","table":"main"},)"
       R"({"priority":32766,"src":"all","table":"main"}])",
       false, "custom policy routing is not supported by route synchronization"},
      {R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main","fwmark":"0x1"},)"
       R"({"priority":32767,"src":"all","table":"default"}])",
       false, "unsupported policy routing attribute fwmark"},
      {R"([{"priority":0,"src":"all","table":"local","protocol":"boot"},{"priority":32766,"src":"all","table":"main"},)"
       R"({"priority":32767,"src":"all","table":"default"}])",
       false, "non-kernel policy routing is not supported"},
      {R"([{"priority":"0","src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"},)"
       R"({"priority":32767,"src":"all","table":"default"}])",
       false, "invalid policy routing rule"},
      {"not json", false, "custom or unknown policy routing is not supported by route synchronization"},
  };
  // The fourth case has three rules as well, but with main at priority 100, so a matching count is
  // not enough to pass.
  for (const Case& c : cases) EXPECT_EQ(validateRouteSyncLinuxFamilyRules(c.out, c.ipv6).message(), c.want) << c.out;
}

}  // namespace
}  // namespace velora
