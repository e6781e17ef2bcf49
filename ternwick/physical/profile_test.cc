/*
 * Pins down the field rules and the JSON form of a path profile. Both tests build on good(), which
 * passes Validate, so a case differs from a valid profile only in what it changes. The first runs
 * a table of such changes, and the second compares exact JSON text and reads it back.
 */
#include "ternwick/physical/profile.h"

#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

// For literals that are known to parse; the result is dereferenced without a check.
IPAddr ip(const char* text) { return *IPAddr::Parse(text); }

Profile good() {
  Profile p;
  p.InterfaceGUID = "{4C4C4544-0031-3510-8052-B4C04F4A4E31}";
  p.InterfaceIndex = 12;
  p.Source = ip("10.0.0.5");
  p.Gateway = ip("10.0.0.1");
  p.DNS = {ip("10.0.0.1")};
  p.MTU = 1500;
  return p;
}

// The MTU rows sit on both sides of each limit: 575 and 576, 65535 and 65536. The "source mapped"
// row also switches the gateway to IPv6, so that the families agree and the rejection must come
// from the mapped-address rule.
TEST(ProfileTest, ValidateTable) {
  struct row {
    const char* name;
    void (*change)(Profile&);
    bool ok;
  } rows[] = {
      {"good private source", [](Profile&) {}, true},
      {"mtu 0", [](Profile& p) { p.MTU = 0; }, true},
      {"mtu 576", [](Profile& p) { p.MTU = 576; }, true},
      {"mtu 65535", [](Profile& p) { p.MTU = 65535; }, true},
      {"mtu 575", [](Profile& p) { p.MTU = 575; }, false},
      {"mtu 65536", [](Profile& p) { p.MTU = 65536; }, false},
      {"guid {}", [](Profile& p) { p.InterfaceGUID = "{}"; }, false},
      {"guid blank", [](Profile& p) { p.InterfaceGUID = "  "; }, false},
      {"index 0", [](Profile& p) { p.InterfaceIndex = 0; }, false},
      {"gateway 0.0.0.0", [](Profile& p) { p.Gateway = ip("0.0.0.0"); }, false},
      {"gateway other family", [](Profile& p) { p.Gateway = ip("2001:db8::1"); }, false},
      {"gateway multicast", [](Profile& p) { p.Gateway = ip("224.0.0.1"); }, false},
      {"no dns", [](Profile& p) { p.DNS.clear(); }, false},
      {"dns loopback", [](Profile& p) { p.DNS = {ip("127.0.0.1")}; }, false},
      {"dns unspecified", [](Profile& p) { p.DNS = {ip("0.0.0.0")}; }, false},
      {"dns ::", [](Profile& p) { p.DNS = {ip("::")}; }, false},
      {"dns multicast", [](Profile& p) { p.DNS = {ip("ff02::1")}; }, false},
      {"source link-local", [](Profile& p) { p.Source = ip("169.254.1.1"); }, false},
      {"source broadcast", [](Profile& p) { p.Source = ip("255.255.255.255"); }, false},
      {"source mapped", [](Profile& p) { p.Source = ip("::ffff:10.0.0.5"); p.Gateway = ip("fe80::1"); }, false},
      {"sourceIPv6 global", [](Profile& p) { p.SourceIPv6 = ip("2001:db8::5"); }, true},
      {"sourceIPv6 link-local", [](Profile& p) { p.SourceIPv6 = ip("fe80::5"); }, false},
      {"sourceIPv6 is IPv4", [](Profile& p) { p.SourceIPv6 = ip("10.0.0.6"); }, false},
      {"sourceIPv6 with zone", [](Profile& p) { p.SourceIPv6 = ip("2001:db8::5%3"); }, false},
  };
  for (const row& r : rows) {
    // A fresh profile per row keeps one change from leaking into the next.
    Profile p = good();
    r.change(p);
    Error err = p.Validate();
    EXPECT_EQ(err.ok(), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_TRUE(err.Is(exitcodes::kPhysicalNetworkUnavailable)) << r.name;
    }
  }
}

TEST(ProfileTest, JSONRoundTripAndShape) {
  Profile p = good();
  p.SourceIPv6 = ip("2001:db8::5");
  p.DNS.push_back(ip("2001:db8::53"));
  const std::string text = p.MarshalJSON();
  // Compares the whole text, so a change in key order or number format fails even if the reader
  // would accept it.
  EXPECT_EQ(text,
            "{\"interfaceGUID\":\"{4C4C4544-0031-3510-8052-B4C04F4A4E31}\",\"interfaceIndex\":12,\"source\":"
            "\"10.0.0.5\",\"sourceIPv6\":\"2001:db8::5\",\"gateway\":\"10.0.0.1\",\"dns\":[\"10.0.0.1\","
            "\"2001:db8::53\"],\"mtu\":1500}");
  auto back = Profile::UnmarshalJSON(text);
  ASSERT_TRUE(back.ok());
  // The defaulted comparison covers every field, so one lost on either side of the trip shows up
  // here.
  EXPECT_EQ(*back, p);

  // The writer treats empty fields in three ways: an unknown MTU drops its key, an empty DNS list
  // becomes null and an unset address becomes "".
  Profile bare = good();
  bare.MTU = 0;
  bare.DNS.clear();
  EXPECT_EQ(bare.MarshalJSON(),
            "{\"interfaceGUID\":\"{4C4C4544-0031-3510-8052-B4C04F4A4E31}\",\"interfaceIndex\":12,\"source\":"
            "\"10.0.0.5\",\"sourceIPv6\":\"\",\"gateway\":\"10.0.0.1\",\"dns\":null}");

  // Surrounding blanks, a null address and the unknown key "extra" must all be tolerated.
  auto withNull = Profile::UnmarshalJSON(
      " {\"interfaceGUID\":\"eth0\",\"interfaceIndex\":2,\"source\":\"192.0.2.5\",\"sourceIPv6\":null,"
      "\"gateway\":\"192.0.2.1\",\"dns\":[\"192.0.2.53\"],\"mtu\":1500,\"extra\":true} ");
  ASSERT_TRUE(withNull.ok());
  EXPECT_FALSE(withNull->SourceIPv6.set());
  // Valid JSON that is not an object is refused, and so is an index below the unsigned range.
  EXPECT_FALSE(Profile::UnmarshalJSON("[1]").ok());
  EXPECT_FALSE(Profile::UnmarshalJSON("{\"interfaceIndex\":-1}").ok());
}

}  // namespace
}  // namespace velora::ternwick::physical
