// Route arithmetic: aggregation, complement and capture prefixes.
#include "desktop/network/physical/route_ranges.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velora {
namespace {

using Strings = std::vector<std::string>;

TEST(RouteRangesTest, AggregationAndComplement) {
  struct {
    Strings targets;
    bool complement;
    Strings want;
  } cases[] = {
      {{"10.0.0.0/8", "10.1.0.0/16"}, false, {"10.0.0.0/8"}},
      {{"10.0.0.0/25", "10.0.0.128/25"}, false, {"10.0.0.0/24"}},
      {{"10.0.0.1", "10.0.0.2"}, false, {"10.0.0.1/32", "10.0.0.2/32"}},
      {{" 192.168.1.5/24 ", ""}, false, {"192.168.1.0/24"}},
      {{"10.0.0.3", "10.0.0.4/30", "10.0.0.8/29"}, false, {"10.0.0.3/32", "10.0.0.4/30", "10.0.0.8/29"}},
      {{"10.0.0.0/8"},
       true,
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
        "128.0.0.0/1"}},
      {{}, true, {"0.0.0.0/1", "128.0.0.0/1"}},
      {{}, false, {}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, true, {}},
      {{"255.255.255.255"}, true, {}},  // checked below by size only
  };
  // The bound stops one short of the end, so the last row must remain the one that is checked
  // separately; a new row added after it would not run and would put that row into the loop.
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    auto got = ipv4RouteRanges(cases[i].targets, cases[i].complement);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, cases[i].want) << i;
  }
  auto top = ipv4RouteRanges({"255.255.255.255"}, true);
  ASSERT_TRUE(top.ok());
  // The gap holds 2^32 - 1 addresses, which takes one block of each size from /1 down to /32.
  EXPECT_EQ(top->size(), 32u);
  EXPECT_EQ(top->back(), "255.255.255.254/32");

  // The two halves merge into the full space. That is an error here, while the complement of the
  // same input is just an empty list.
  EXPECT_EQ(ipv4RouteRanges({"0.0.0.0/1", "128.0.0.0/1"}, false).error().message(),
            "IPv4 exclusions would replace the physical default route");
  for (const char* bad : {"0.0.0.0/0", "::1", "::ffff:10.0.0.1", "10.0.0.300", "10.0.0.0/33", "host"}) {
    EXPECT_EQ(ipv4RouteRanges({bad}, false).error().message(), std::string("invalid IPv4 exclusion \"") + bad + "\"");
  }
}

TEST(RouteRangesTest, CapturePrefixesLeaveHolesForWhatBypasses) {
  CapturePrefixInputs in;
  in.exclude_routes = {"2001:db8::/32", "10.0.0.0/8"};
  in.resolved_server_ip = "203.0.113.7";
  in.protect_local_network = true;
  in.auto_detect_local = true;
  in.tun_name = "velora0";
  const std::vector<routeSyncInterface> interfaces = {
      {"eth0", 2, true, {"192.168.1.23/24", "fe80::1/64"}},
      {"eth1", 3, false, {"172.16.0.2/16"}},  // down
      {"velora0", 9, true, {"100.64.0.2/32"}},  // the tunnel itself
  };
  auto got = ipv4CapturePrefixesFrom(in, interfaces);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto value = [](const std::string& dotted) {
    unsigned a, b, c, d;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (uint64_t{a} << 24) | (b << 16) | (c << 8) | d;
  };
  auto captured = [&](const std::string& address) {
    for (const std::string& p : *got) {
      // The sizes are 64-bit, so the end of a block that reaches the top of the space does not
      // wrap to 0.
      const uint64_t size = uint64_t{1} << (32 - std::stoi(p.substr(p.find('/') + 1)));
      const uint64_t start = value(p.substr(0, p.find('/')));
      if (value(address) >= start && value(address) < start + size) return true;
    }
    return false;
  };
  EXPECT_FALSE(captured("10.200.0.1"));
  EXPECT_TRUE(captured("11.0.0.1"));
  EXPECT_FALSE(captured("203.0.113.7"));  // the server
  EXPECT_TRUE(captured("203.0.113.6"));
  EXPECT_FALSE(captured("192.168.1.200"));  // the LAN
  EXPECT_TRUE(captured("192.168.2.1"));
  EXPECT_TRUE(captured("172.16.0.9"));  // a down interface's network
  EXPECT_TRUE(captured("100.64.0.2"));  // the tunnel's own address

  in = {};
  // With nothing to bypass the tunnel captures everything, as two halves and not as a /0.
  EXPECT_EQ(*ipv4CapturePrefixesFrom(in, {}), (Strings{"0.0.0.0/1", "128.0.0.0/1"}));
}

}  // namespace
}  // namespace velora
