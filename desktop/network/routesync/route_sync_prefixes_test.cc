/*
 * Pins down which prefix lists routeSyncPrefixes accepts, the order and spelling it returns, and
 * the text of its refusals. Both tests pass their lists through one helper that flattens a result
 * into a string, so a success and a failure can be compared in the same way. The table covers
 * single prefixes and combinations, and the second test covers the list sizes on either side of
 * the limits.
 */
#include "desktop/network/routesync/route_sync_prefixes.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// The "error: " prefix keeps a refusal apart from an accepted empty list, which gives an empty
// string.
std::string Outcome(const std::vector<std::string>& texts) {
  Result<std::vector<routeSyncPrefix>> r = routeSyncPrefixes(texts);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const routeSyncPrefix& p : *r) out += (out.empty() ? "" : " ") + p.text;
  return out;
}

TEST(RouteSyncPrefixes, Table) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"2001:db8::/32", "10.9.0.0/24"}, "10.9.0.0/24 2001:db8::/32"},
      {{"2000::/3"}, "2000::/3"},
      {{"fd00::/8"}, "fd00::/8"},
      {{"fe80::/10"}, "error: invalid scoped IPv6 prefix fe80::/10"},
      {{"fc00::/6"}, "error: invalid scoped IPv6 prefix fc00::/6"},
      {{"2001:db8::1/32"}, "error: invalid scoped IPv6 prefix 2001:db8::1/32"},
      {{"::ffff:10.0.0.0/104"}, "error: invalid scoped IPv6 prefix ::ffff:10.0.0.0/104"},
      {{"2001:db8::/32", "2001:db8:1::/48"}, "error: overlapping IPv6 grants 2001:db8:1::/48 and 2001:db8::/32"},
      {{"10.0.0.1/24"}, "error: gateway requires canonical unicast CIDRs, got \"10.0.0.1/24\""},
      {{"127.0.0.0/8"}, "error: gateway requires canonical unicast CIDRs, got \"127.0.0.0/8\""},
      {{"0.0.0.0/0"}, "error: gateway requires canonical unicast CIDRs, got \"0.0.0.0/0\""},
      {{"169.254.0.0/16"}, "error: gateway requires canonical unicast CIDRs, got \"169.254.0.0/16\""},
      {{"1.0.0.0/8"}, "1.0.0.0/8"}, {{"128.0.0.0/1"}, "error: gateway CIDR 128.0.0.0/1 overlaps reserved addresses"},
      {{"10.0.0.0/8", "10.1.0.0/16"}, "error: overlapping gateway CIDRs: 10.1.0.0/16 and 10.0.0.0/8"},
      // The gateway section's rule decides: the same refusals in the same words.
      {{"126.0.0.0/7"}, "error: gateway CIDR 126.0.0.0/7 overlaps reserved addresses"},
      {{"100.64.0.0/10", "192.168.0.0/16"}, "100.64.0.0/10 192.168.0.0/16"},
      {{"240.0.0.0/4"}, "error: gateway requires canonical unicast CIDRs, got \"240.0.0.0/4\""},
      {{"10.9.0.0"}, "error: invalid IP prefix \"10.9.0.0\""},
      {{"010.9.0.0/24"}, "error: invalid IP prefix \"010.9.0.0/24\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(RouteSyncPrefixes, Limits) {
  std::vector<std::string> v4;
  for (int i = 0; i < 257; ++i) v4.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  EXPECT_EQ(Outcome(v4), "error: route snapshot exceeds 256 routes for one address family");
  v4.pop_back();
  EXPECT_EQ(routeSyncPrefixes(v4)->size(), 256u);
  // These are also duplicates and exceed the family limit, so the expected text shows that the
  // total is checked first.
  std::vector<std::string> many(513, "10.0.0.0/24");
  EXPECT_EQ(Outcome(many), "error: route snapshot exceeds 512 routes");
}

}  // namespace
}  // namespace velora
