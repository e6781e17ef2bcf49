/*
 * Checks how tunnel targets become IPv6 prefixes, and how the Windows route script and JSON
 * inventories are written and read. The prefix tests work on plain strings, so they need no
 * adapter or route table. The endpoint test sorts a transport into error, no IPv6 endpoint or a
 * full pair of endpoints. The inventory tests require prefixes and gateways to come back in one
 * canonical spelling, because the route code compares them as text.
 */
#include "desktop/network/ipv6routes/ipv6_route_targets.h"

#include <gtest/gtest.h>

#include "desktop/network/ipv6routes/ipv6_route_scripts.h"

namespace velora {
namespace {

TEST(IPv6RouteTargetsTest, RoutePrefixAndIPv4Targets) {
  struct Case {
    std::string target, prefix;
    bool v6;
  } cases[] = {
      {"2001:db8::1", "2001:db8::1/128", true},   {"fe80::1%5", "fe80::1/128", true},
      {"2001:db8::1/64", "2001:db8::/64", true},  {"10.1.2.3", "10.1.2.3/32", false},
      {"10.1.2.3/8", "10.0.0.0/8", false},        {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", false},
      {"example.com", "", false},                 {"2001:db8::1/129", "", false},
  };
  for (const Case& c : cases) {
    // Host bits are cleared, so 2001:db8::1/64 becomes 2001:db8::/64, while a bare address gets
    // its full length. The flag is separate from the text: an IPv4-mapped address keeps a /128
    // prefix yet reports false, and a name or a length above 128 gives an empty prefix.
    auto [prefix, v6] = ipv6RoutePrefix(c.target);
    EXPECT_EQ(prefix, c.prefix) << c.target;
    EXPECT_EQ(v6, c.v6) << c.target;
  }
  // Only entries recognised as IPv6 are dropped. Text that does not parse stays in the list, and
  // the input order is kept.
  EXPECT_EQ(physicalIPv4Targets({"10.0.0.0/8", "2001:db8::/32", "junk", "fe80::1%2", "192.0.2.1"}),
            (std::vector<std::string>{"10.0.0.0/8", "junk", "192.0.2.1"}));
  EXPECT_TRUE(physicalIPv4Targets({}).empty());
}

TEST(IPv6RouteTargetsTest, CapturePrefixes) {
  auto plain = tunnelIPv6Prefixes({"10.0.0.0/8"}, {"192.0.2.1", "::ffff:192.0.2.1"});
  ASSERT_TRUE(plain.ok());
  // IPv4 and IPv4-mapped exclusions cut nothing out of the IPv6 space, so two halves cover it. The
  // order is that of the strings, where '8' sorts before ':'.
  EXPECT_EQ(*plain, (std::vector<std::string>{"8000::/1", "::/1"}));

  auto server = tunnelIPv6Prefixes({}, {"2001:db8::1%eth0"});
  ASSERT_TRUE(server.ok());
  // Leaving out one /128 keeps the sibling prefix at each length from 1 to 128, hence 128 routes.
  // The zone suffix does not stop the address from being excluded.
  EXPECT_EQ(server->size(), 128u);

  auto excluded = tunnelIPv6Prefixes({"8000::/1"}, {});
  ASSERT_TRUE(excluded.ok());
  EXPECT_EQ(*excluded, std::vector<std::string>{"::/1"});

  std::vector<std::string> scattered;
  for (int i = 0; i < 100; ++i) {
    char text[32];
    // The step of 0x40 gives each address its own /10. Below that /10, lengths 11 to 128 each
    // leave a sibling, so 100 addresses need at least 11800 routes.
    snprintf(text, sizeof text, "%x::1", 0x1000 + i * 0x40);  // far apart: ~127 routes each
    scattered.push_back(text);
  }
  auto many = tunnelIPv6Prefixes(scattered, {});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "route_count_limit");
}

TEST(IPv6RouteTargetsTest, OuterIPv6Endpoints) {
  struct Case {
    std::optional<TransportEndpoints> conn;
    std::string want;  // "none", "error text", or "local|remote"
  } cases[] = {
      {std::nullopt, "SSTP transport is unavailable"},
      {TransportEndpoints{false, "[2001:db8::2]:5000", "[2001:db8::1]:443"}, "SSTP transport is not a TCP socket"},
      {TransportEndpoints{true, "192.0.2.2:5000", "192.0.2.1:443"}, "none"},
      {TransportEndpoints{true, "[::ffff:192.0.2.2]:5000", "[::ffff:192.0.2.1]:443"}, "none"},
      {TransportEndpoints{true, "[2001:db8::2%eth0]:5000", "[2001:db8::1]:443"}, "2001:db8::2%eth0:5000|2001:db8::1:443"},
      {TransportEndpoints{true, "[::]:5000", "[2001:db8::1]:443"}, "incomplete IPv6 SSTP socket identity"},
      {TransportEndpoints{true, "192.0.2.2:5000", "[2001:db8::1]:443"}, "incomplete IPv6 SSTP socket identity"},
      {TransportEndpoints{true, "[2001:db8::2]:0", "[2001:db8::1]:443"}, "incomplete IPv6 SSTP socket identity"},
      {TransportEndpoints{true, "[2001:db8::2]:5000", "[2001:db8::1]:0"}, "incomplete IPv6 SSTP socket identity"},
      {TransportEndpoints{true, "[2001:db8::2]:5000", "[::]:443"}, "incomplete IPv6 SSTP socket identity"},
  };
  for (const Case& c : cases) {
    auto got = tunnelOuterIPv6(c.conn);
    std::string text;
    // The result has three states, and the error must be ruled out before the optional value
    // inside is looked at.
    if (!got.ok()) {
      text = got.error().message();
    } else if (!*got) {
      text = "none";
    } else {
      const legacyIPv6Transport& t = **got;
      // The address is printed without brackets but with its zone, so a lost %eth0 would show up
      // as a mismatch.
      text = t.Local.Address + ":" + std::to_string(t.Local.Port) + "|" + t.Remote.Address + ":" +
             std::to_string(t.Remote.Port);
    }
    EXPECT_EQ(text, c.want) << (c.conn ? c.conn->local + " " + c.conn->remote : "no connection");
  }
}

TEST(IPv6RouteScriptsTest, AddScriptAndInventory) {
  EXPECT_EQ(windowsIPv6RouteAddScript({"::/1", "8000::/1"}, 12, 5),
            "foreach($p in @('::/1','8000::/1')){ New-NetRoute -DestinationPrefix $p -AddressFamily IPv6 "
            "-InterfaceIndex 12 -NextHop '::' -RouteMetric 5 -Protocol NetMgmt -PolicyStore ActiveStore -Publish No "
            "-ErrorAction Stop | Out-Null }");
  // A lone object is accepted as a list of one, the form PowerShell's ConvertTo-Json gives a
  // single piped item.
  auto one = parseWindowsIPv6RouteInventory(
      R"({"Prefix":"0::/1","Device":"Velora","IfIndex":12,"Gateway":"0:0::0","Metric":5,"Protocol":"NetMgmt","Store":"ActiveStore"})");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  // The spellings 0::/1 and 0:0::0 come back as ::/1 and ::, and the absent Complex field reads as
  // false.
  EXPECT_EQ((*one)[0], (ipv6OSRoute{"::/1", "Velora", "::", "NetMgmt", 5, "ActiveStore", false, 12}));
  auto empty = parseWindowsIPv6RouteInventory("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Numbers that are not whole int64 values are refused, not cast (1e31 once reached a
  // float-to-integer conversion with no defined result).
  for (const char* bad : {"", "7", "[7]", R"([{"Metric":-1}])", R"([{"Metric":4294967296}])", R"([{"IfIndex":"x"}])",
                          R"([{"IfIndex":1.1e31}])", R"([{"IfIndex":18446744073709551615}])", R"([{"Metric":2.5}])"}) {
    // The refused metric 4294967296 is 2^32, one more than a uint32_t holds.
    auto got = parseWindowsIPv6RouteInventory(bad);
    ASSERT_FALSE(got.ok()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().message().rfind("parse IPv6 route inventory: ", 0), 0u);
  }
}

TEST(IPv6RouteScriptsTest, AddressInventory) {
  auto got = parseWindowsIPv6AddressInventory(R"([{"IfIndex":7,"Prefix":"fd00:0::1/64"},{"Prefix":"fe80::1/64"}])");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // An entry without IfIndex is kept with index 0, whereas an index of the wrong type below fails
  // the whole inventory.
  EXPECT_EQ(*got, (std::vector<ipv6InterfaceAddress>{{7, "fd00::1/64"}, {0, "fe80::1/64"}}));
  for (const char* bad : {"{", R"([{"IfIndex":"7"}])", R"([{"IfIndex":1.1e31}])", R"([{"IfIndex":7.5}])"}) {
    auto refused = parseWindowsIPv6AddressInventory(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message().rfind("parse IPv6 address inventory: ", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace velora
