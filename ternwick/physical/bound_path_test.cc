#include "ternwick/physical/bound_path.h"

#include <gtest/gtest.h>

#include "internal/netio/io_errors.h"
#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

// A machine with one adapter that matches the profile, and a switch that hides the table.
class fakeSystem : public SystemNetwork {
 public:
  bool readable = true;
  Result<std::vector<Adapter>> Adapters() override {
    if (!readable) return exitcodes::kPhysicalNetworkUnavailable;
    Adapter a;
    a.name = "eth0";
    a.index4 = a.index6 = 12;
    a.up = true;
    // The prefix length of -1 marks an address whose length is unknown, so three entries here must
    // yield two local addresses.
    a.addresses = {{netstack::Address::Parse("192.0.2.5"), 24, true},
                   {netstack::Address::Parse("2001:db8::5"), 64, true},
                   {netstack::Address::Parse("10.1.1.1"), -1, true}};
    return std::vector<Adapter>{a};
  }
  Result<std::vector<RouteRow>> Routes() override { return std::vector<RouteRow>{}; }
  Error BindInterface(intptr_t, const Profile&) override { return {}; }
};

// An MTU of 0 is a valid argument and stands for an interface that reports none.
Profile profile(bool ipv6, uint32_t mtu = 1500) {
  Profile p;
  p.InterfaceGUID = "eth0";
  p.InterfaceIndex = 12;
  p.Source = *IPAddr::Parse("192.0.2.5");
  if (ipv6) p.SourceIPv6 = *IPAddr::Parse("2001:db8::5");
  p.Gateway = *IPAddr::Parse("192.0.2.1");
  p.DNS = {*IPAddr::Parse("192.0.2.53")};
  p.MTU = mtu;
  return p;
}

// Ports 0 and 65536 lie just outside 1 to 65535, and a service name is not accepted as a port.
// Mapped and zoned literals are refused as bad options, while a plain IPv6 literal is well formed
// and fails because this profile has no IPv6 source.
TEST(BoundPathTest, DialRefusalsTable) {
  auto system = std::make_shared<fakeSystem>();
  auto v4only = BoundPath::New(system, profile(false));
  ASSERT_TRUE(v4only.ok());
  struct row {
    const char* network;
    const char* address;
    Error want;
  } rows[] = {
      {"tcp", "192.0.2.9:0", exitcodes::kInvalidOptions},
      {"tcp", "192.0.2.9:65536", exitcodes::kInvalidOptions},
      {"tcp", "192.0.2.9:http", exitcodes::kInvalidOptions},
      {"tcp", "[::ffff:192.0.2.1]:443", exitcodes::kInvalidOptions},
      {"tcp", "[fe80::1%7]:443", exitcodes::kInvalidOptions},
      {"tcp", "[2001:db8::9]:443", exitcodes::kPhysicalNetworkUnavailable},
      {"tcp6", "192.0.2.9:443", exitcodes::kInvalidOptions},
      {"ip4", "192.0.2.9:443", exitcodes::kInvalidOptions},
  };
  for (const row& r : rows) {
    auto got = (*v4only)->DialContext(Context::Background(), r.network, r.address);
    ASSERT_FALSE(got.ok()) << r.address;
    EXPECT_TRUE(got.error().Is(r.want)) << r.network << " " << r.address << ": " << got.error().message();
  }
}

TEST(BoundPathTest, CapabilitiesFollowTheProfile) {
  auto system = std::make_shared<fakeSystem>();
  // IPv6 needs both a source address and an MTU of at least 1280, so 1279 turns it off even with a
  // source present.
  auto dual = *BoundPath::New(system, profile(true, 1280));
  EXPECT_TRUE(dual->SupportsIPv6());
  EXPECT_FALSE((*BoundPath::New(system, profile(true, 1279)))->SupportsIPv6());
  EXPECT_FALSE((*BoundPath::New(system, profile(false)))->SupportsIPv6());
  EXPECT_EQ((*BoundPath::New(system, profile(false, 0)))->PhysicalMTU(), 1500u);

  EXPECT_EQ(dual->LocalAddresses().size(), 2u);  // the entry without a prefix length is skipped
  // From here the adapter table cannot be read: the prefixes widen to cover every address, while
  // validation fails.
  system->readable = false;
  const auto prefixes = dual->LocalPrefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].addr.ToString() + "/" + std::to_string(prefixes[0].bits), "0.0.0.0/0");
  EXPECT_EQ(prefixes[1].addr.ToString() + "/" + std::to_string(prefixes[1].bits), "::/0");
  EXPECT_TRUE(dual->Validate(Context::Background()).Is(exitcodes::kPhysicalNetworkUnavailable));
}

TEST(BoundPathTest, ClosedPathRefusesAndReopens) {
  auto system = std::make_shared<fakeSystem>();
  auto path = *BoundPath::New(system, profile(false));
  EXPECT_FALSE(path->Close());
  EXPECT_FALSE(path->Close());
  EXPECT_TRUE(path->Validate(Context::Background()).Is(kErrClosedConn));
  EXPECT_TRUE(path->rawDial(Context::Background(), "tcp", "192.0.2.9:443").error().Is(kErrClosedConn));
  // Reopening depends on the profile and the live interface, not on the old path's state, so a
  // closed path can still produce a working one.
  auto reopened = path->ReopenControlPath(Context::Background());
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE((*reopened)->Validate(Context::Background()));

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(path->ReopenControlPath(cancelled).error().Is(kErrCanceled));
}

}  // namespace
}  // namespace velora::ternwick::physical
