/*
 * Checks the server list functions on literal lists, without an adapter. The cases cover how a
 * configured list is rewritten, which entries the family check refuses and with what text, and
 * when two lists count as the same after a restore.
 */
#include "desktop/network/adapterdns/adapter_dns_family.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

using Strings = std::vector<std::string>;

TEST(AdapterDnsFamilyTest, ConfiguredListIsCanonicalAndDeduplicated) {
  auto got = windowsConfiguredDNS({"10.0.0.53", " 10.0.0.53 ", "2001:DB8:0:0::1", "10.0.0.54"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->servers, (Strings{"10.0.0.53", "10.0.0.54", "2001:db8::1"}));
  EXPECT_TRUE(got->includes_ipv6);
  for (const char* bad : {"224.0.0.251", "dns.example", "0.0.0.0", "::"}) {
    // A valid entry comes first, so the refusal shows that one bad entry fails the whole list and
    // is the one named.
    auto refused = windowsConfiguredDNS({"10.0.0.53", bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message(), std::string("invalid Windows DNS server \"") + bad + "\"");
  }
}

TEST(AdapterDnsFamilyTest, FamilyValidation) {
  struct Case {
    Strings servers;
    bool both;
    std::string want;
  } cases[] = {
      {{}, false, ""},
      {{"10.0.0.1", "::ffff:10.0.0.2"}, false, ""},
      {{"10.0.0.1", "2001:db8::1"}, false, "invalid Windows IPv4 DNS server \"2001:db8::1\""},
      {{"0.0.0.0"}, false, "invalid Windows IPv4 DNS server \"0.0.0.0\""},
      {{"10.0.0.1", "2001:db8::1"}, true, ""},
      {{"::"}, true, "invalid Windows IPv4 DNS server \"::\""},
      {{"10.0.0.1; rm -rf /"}, true, "invalid Windows IPv4 DNS server \"10.0.0.1; rm -rf /\""},
  };
  for (const Case& c : cases) {
    Error err = validateWindowsDNSFamily(c.servers, c.both);
    // An empty `want` stands for success.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
  }
}

TEST(AdapterDnsFamilyTest, RestoredMatchTreatsSiteLocalPlaceholdersAsNoIPv6) {
  const Strings placeholders = {"10.0.0.1", "fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"};
  EXPECT_EQ(windowsFamilyServers(placeholders, false), Strings{"10.0.0.1"});
  EXPECT_TRUE(windowsRestoredDNSMatches(placeholders, {"10.0.0.1"}, true));
  // With IPv4 alone there is no allowance for placeholders, so four entries against one differ.
  EXPECT_FALSE(windowsRestoredDNSMatches(placeholders, {"10.0.0.1"}, false));
  // A single placeholder is not the full set of three and counts as a real IPv6 server.
  EXPECT_FALSE(windowsRestoredDNSMatches({"10.0.0.1", "fec0:0:0:ffff::1"}, {"10.0.0.1"}, true));
  EXPECT_FALSE(windowsRestoredDNSMatches({"10.0.0.2"}, {"10.0.0.1"}, true));
}

}  // namespace
}  // namespace velora
