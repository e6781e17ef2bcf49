// Selection of the uplink from inventories, the profile record rules, resolver filters
// and the profile's JSON form.
#include "desktop/network/physical/physical_selection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/physical/physical_profile_json.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

// Both GUIDs are in the bare form without braces, which is how the inventory holds them; tests
// that need a braced input add the braces themselves.
constexpr const char* kGuid1 = "11111111-1111-1111-1111-111111111111";
constexpr const char* kGuid2 = "22222222-2222-2222-2222-222222222222";

// Adapter i (index i, LUID 100+i) with one preferred address 10.0.i.2/24.
void AddUplink(windowsPhysicalInventory& inv, int64_t index, const std::string& guid, std::string alias = "") {
  // AddRoute derives the LUID by the same formula. The two must stay in step, since a route whose
  // LUID differs from its adapter's fails the selection instead of being skipped.
  const uint64_t luid = 100 + static_cast<uint64_t>(index);
  if (alias.empty()) alias = "eth" + std::to_string(index);
  // The three flags are Up, DHCPEnabled and Hardware, in that order: the adapter is up, has no
  // DHCP and counts as hardware.
  inv.Adapters.push_back({index, luid, 6, alias, guid, true, false, true, {"192.0.2.53"}});
  // The interface metric is 0, so the total that the selection compares equals the metric given to
  // AddRoute.
  inv.Interfaces.push_back({index, luid, true, 0});
  inv.Addresses.push_back({index, luid, "10.0." + std::to_string(index) + ".2", 24, true, false, false});
}
void AddRoute(windowsPhysicalInventory& inv, int64_t index, const std::string& gw, uint32_t metric) {
  inv.Routes.push_back({index, 100 + static_cast<uint64_t>(index), gw, metric});
}

// The totals here are 35 for index 1 and 25 for index 2, so the later entry wins and inventory
// order plays no part. DHCP reads "Disabled" because neither the adapter flag nor the address's
// Dynamic flag is set.
TEST(PhysicalSelectionTest, LowestTotalMetricWinsThenLowerIndex) {
  windowsPhysicalInventory inv;
  AddUplink(inv, 1, kGuid1);
  AddUplink(inv, 2, kGuid2);
  AddRoute(inv, 1, "10.0.1.1", 35);
  AddRoute(inv, 2, "10.0.2.1", 25);
  auto rec = selectWindowsPhysicalProfileAtIndex("", 0, inv);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->InterfaceIndex, 2);
  EXPECT_EQ(rec->Gateway, "10.0.2.1");
  EXPECT_EQ(rec->DHCP, "Disabled");

  inv.Routes[0].Metric = 25;  // equal totals: the lower index
  EXPECT_EQ(selectWindowsPhysicalProfileAtIndex("", 0, inv)->InterfaceIndex, 1);
  EXPECT_EQ(selectWindowsPhysicalProfileAtIndex("", 2, inv)->InterfaceIndex, 2);  // only index 2
}

// Each case breaks one thing in a valid single-uplink inventory. Two kinds of outcome are kept
// apart: a route that is merely unusable is skipped and leaves the generic "no route" message,
// while contradictory or unsupported data stops the selection with a message of its own.
TEST(PhysicalSelectionTest, SkippedRoutesAndFailures) {
  struct Case {
    const char* name;
    std::function<void(windowsPhysicalInventory&)> change;
    std::string want;  // "" = index 1 chosen
  };
  const std::string none = "No active physical IPv4 default route";
  const Case cases[] = {
      {"plain", [](auto&) {}, ""},
      {"on-link next hop", [](auto& i) { i.Routes[0].Gateway = "0.0.0.0"; }, none},
      {"disconnected", [](auto& i) { i.Interfaces[0].Connected = false; }, none},
      {"adapter down", [](auto& i) { i.Adapters[0].Up = false; }, none},
      {"tunnel adapter by name", [](auto& i) { i.Adapters[0].Alias = "VELORA"; }, none},
      {"tentative address only", [](auto& i) { i.Addresses[0].Preferred = false; }, none},
      {"skip-as-source address only", [](auto& i) { i.Addresses[0].SkipAsSource = true; }, none},
      {"PPP adapter", [](auto& i) { i.Adapters[0].IfType = 23; },
       "Windows PPP or loopback physical adapter membership is unavailable"},
      {"loopback adapter", [](auto& i) { i.Adapters[0].IfType = 24; },
       "Windows PPP or loopback physical adapter membership is unavailable"},
      {"no adapter", [](auto& i) { i.Adapters.clear(); }, "Windows physical adapter identity is absent or ambiguous"},
      {"two interfaces", [](auto& i) { i.Interfaces.push_back(i.Interfaces[0]); },
       "Windows physical adapter identity is absent or ambiguous"},
      {"LUID mismatch", [](auto& i) { i.Routes[0].LUID = 999; },
       "Windows physical adapter identity changed during inventory"},
      {"address of another LUID", [](auto& i) { i.Addresses[0].LUID = 999; },
       "Windows physical source identity changed during inventory"},
      {"metric out of range", [](auto& i) { i.Routes[0].Metric = 2147483648u; },
       "Windows physical route metric is out of range"},
      {"IPv6 gateway", [](auto& i) { i.Routes[0].Gateway = "fe80::1"; }, "invalid Windows physical IPv4 record"},
      {"same gateway twice", [](auto& i) { i.Routes.push_back(i.Routes[0]); }, ""},
      {"two gateways, same total", [](auto& i) { AddRoute(i, 1, "10.0.1.254", 10); },
       "Windows physical default gateway is ambiguous"},
      {"ambiguity cleared by a better route",
       [](auto& i) {
         AddRoute(i, 1, "10.0.1.254", 10);
         AddRoute(i, 1, "10.0.1.253", 5);
       },
       ""},
  };
  // The inventory is built anew for each case, so one change cannot leak into the next.
  for (const Case& c : cases) {
    windowsPhysicalInventory inv;
    AddUplink(inv, 1, kGuid1);
    AddRoute(inv, 1, "10.0.1.1", 10);
    c.change(inv);
    // The tunnel name is lower case while the case above sets the alias to "VELORA", so the match
    // has to ignore case.
    auto rec = selectWindowsPhysicalProfileAtIndex("velora", 0, inv);
    if (c.want.empty()) {
      EXPECT_TRUE(rec.ok()) << c.name << ": " << rec.error().message();
    } else {
      EXPECT_EQ(rec.error().message(), c.want) << c.name;
    }
  }
  // An empty inventory must yield the sentinel that callers test with Is, not just the same
  // message text.
  windowsPhysicalInventory inv;
  EXPECT_TRUE(selectWindowsPhysicalProfileAtIndex("", 0, inv).error().Is(kErrNoPhysicalRoute));
}

TEST(PhysicalSelectionTest, LowestAddressTextAndLeaseMode) {
  windowsPhysicalInventory inv;
  AddUplink(inv, 1, kGuid1);
  inv.Addresses[0].IPAddress = "10.0.0.9";
  // LUID 101 is what AddUplink gave index 1; another value would end in the source identity error.
  // The final true marks the address as Dynamic. The adapter's own DHCPEnabled stays false, so the
  // "Enabled" below can come only from this lease.
  inv.Addresses.push_back({1, 101, "10.0.0.10", 24, true, false, true});
  AddRoute(inv, 1, "10.0.0.1", 0);
  auto rec = selectWindowsPhysicalProfileAtIndex("", 0, inv);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->IPAddress, "10.0.0.10");
  EXPECT_EQ(rec->DHCP, "Enabled");  // a lease with a finite lifetime
}

// The record arrives with a braced, upper-case GUID, a lower-case DHCP word and a mixed server
// list, and the profile must come out normalised. Of the six servers two remain: the site-local
// default, the repeat, the multicast and the loopback address go, and the IPv4 one moves ahead of
// the IPv6 one that came first.
TEST(PhysicalSelectionTest, ProfileFromRecord) {
  windowsPhysicalProfileRecord rec{"Ethernet", 7, "{11111111-1111-1111-1111-11111111111A}", "10.0.0.5", 24,
                                   "10.0.0.1", "enabled", {"2001:db8::53", "fec0:0:0:ffff::1", "192.0.2.53",
                                                           "192.0.2.53", "224.0.0.1", "127.0.0.1"}};
  auto p = windowsPhysicalProfileFromRecord(rec);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->IPMode, "dhcp");
  EXPECT_EQ(p->DNSMode, "unknown");
  EXPECT_EQ(p->InterfaceGUID, "11111111-1111-1111-1111-11111111111a");
  EXPECT_EQ(p->SubnetMask, "255.255.255.0");
  EXPECT_EQ(p->DNSServers, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  // The identity joins name, index, GUID, source address and mask. The gateway and the resolvers
  // are not in it, so a change to those alone leaves the identity equal.
  EXPECT_EQ(windowsPhysicalIdentity(*p), "Ethernet|7|11111111-1111-1111-1111-11111111111a|10.0.0.5|255.255.255.0");

  // An empty DHCP text means unknown, not static. The loop leaves rec.DHCP empty, which is
  // accepted, so the refusals below come from the changed field alone.
  for (auto [dhcp, mode] : {std::pair{"Disabled", "static"}, std::pair{"", "unknown"}}) {
    rec.DHCP = dhcp;
    EXPECT_EQ(windowsPhysicalProfileFromRecord(rec)->IPMode, mode);
  }
  const std::string refused = "Windows physical profile lacks an active IPv4 interface and gateway";
  for (auto change : std::vector<std::function<void(windowsPhysicalProfileRecord&)>>{
           [](auto& r) { r.PrefixLength = 33; }, [](auto& r) { r.Gateway = "0.0.0.0"; },
           [](auto& r) { r.InterfaceAlias = "  "; }, [](auto& r) { r.InterfaceIndex = 0; },
           [](auto& r) { r.InterfaceGUID = "00000000-0000-0000-0000-000000000000"; },
           [](auto& r) { r.IPAddress = "2001:db8::1"; }}) {
    // Working on a copy keeps each defect single; changing rec itself would pile them up and hide
    // a check that no longer fires.
    windowsPhysicalProfileRecord bad = rec;
    change(bad);
    EXPECT_EQ(windowsPhysicalProfileFromRecord(bad).error().message(), refused);
  }
}

// Index 1 has the better route, 10 against 50, yet the GUID names index 2, so its gateway must be
// returned. The GUID is passed in braces here and bare further down, and both forms have to match.
TEST(PhysicalSelectionTest, ManualProfileByGuid) {
  windowsPhysicalInventory inv;
  AddUplink(inv, 1, kGuid1);
  AddUplink(inv, 2, kGuid2);
  AddRoute(inv, 1, "10.0.1.1", 10);
  AddRoute(inv, 2, "10.0.2.1", 50);
  // These values agree with what AddUplink stored for index 2, LUID 102 included. The later steps
  // spoil one of them at a time to show that the live facts are compared with the inventory.
  windowsLocalAdapter live{2, 102, 6, kGuid2, "eth2", true, true};
  // The capture is by reference, so later edits to live are seen by the next call. The index
  // argument is ignored because only one adapter is looked up.
  auto lookup = [&](int64_t) -> Result<windowsLocalAdapter> { return live; };
  auto p = windowsManualPhysicalProfile("", std::string("{") + kGuid2 + "}", lookup, inv);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Router, "10.0.2.1");

  // An alias is refused as malformed, whereas a well-formed GUID that no adapter carries gives the
  // sentinel checked next.
  EXPECT_EQ(windowsManualPhysicalProfile("", "eth2", lookup, inv).error().message(),
            "invalid Windows network interface identifier");
  EXPECT_TRUE(windowsManualPhysicalProfile("", "33333333-3333-3333-3333-333333333333", lookup, inv)
                  .error()
                  .Is(kErrSelectedInterfaceUnavailable));
  live.Up = false;
  EXPECT_EQ(windowsManualPhysicalProfile("", kGuid2, lookup, inv).error().message(),
            "selected Windows network interface changed or is disconnected");
  // Up is restored first so that the LUID, 7 against 102, is the only difference left.
  live.Up = true;
  live.LUID = 7;
  EXPECT_FALSE(windowsManualPhysicalProfile("", kGuid2, lookup, inv).ok());
  // live still has the wrong LUID here, yet the expected message is about ambiguity: two adapters
  // with one GUID are refused before the live comparison can matter.
  inv.Adapters.push_back(inv.Adapters[1]);
  EXPECT_EQ(windowsManualPhysicalProfile("", kGuid2, lookup, inv).error().message(),
            "Windows network interface identifier is ambiguous");
}

// Index 2 has the lower metric, 5 against 10, but its only preferred address is link-local and its
// global one is not preferred. Its route is therefore passed over and index 1 wins.
TEST(PhysicalSelectionTest, IPv6OnlyProfile) {
  windowsPhysicalInventory inv;
  AddUplink(inv, 1, kGuid1);
  AddUplink(inv, 2, kGuid2);
  inv.IPv6Routes = {{1, "fe80::1", 10}, {2, "fe80::2", 5}};
  inv.IPv6Addresses = {{1, "2001:db8:1::5", true}, {2, "fe80::99", true}, {2, "2001:db8:2::5", false}};
  auto p = selectIPv6PhysicalProfile("", inv);  // index 2 has no preferred global address
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->InterfaceIndex, 1);
  EXPECT_EQ(p->IPv6Address, "2001:db8:1::5");
  EXPECT_EQ(p->IPv6Router, "fe80::1");
  EXPECT_TRUE(p->Router.empty() && p->IPMode.empty());
  EXPECT_EQ(physicalSourceAddress(*p), "2001:db8:1::5");
  // The identity uses the IPv6 address as source and ends in a bare separator, because the IPv4
  // mask is empty in this profile.
  EXPECT_EQ(windowsPhysicalIdentity(*p), std::string("eth1|1|") + kGuid1 + "|2001:db8:1::5|");
  // With a GUID given, an unusable link is an error; the selection must not fall back to index 1.
  EXPECT_EQ(selectIPv6PhysicalProfile(kGuid2, inv).error().message(), "IPv6 physical route missing or ambiguous");
  // Two gateways at metric 10 on index 1 leave no single best route, and picking either would be
  // arbitrary.
  inv.IPv6Routes.push_back({1, "fe80::3", 10});  // same interface, same metric
  EXPECT_EQ(selectIPv6PhysicalProfile("", inv).error().message(), "IPv6 physical route missing or ambiguous");
}

// Link-local resolvers need the uplink's zone. Zone 4 equals the interface index and is rewritten
// as %eth0, a missing zone is filled in, and the foreign zone eth9 drops the entry. A global
// address with a zone is dropped too, and 2001:DB8::53 comes out in lower case.
TEST(PhysicalBindingTest, ResolverAddressesForTheUplink) {
  PhysicalNetworkProfile p;
  p.InterfaceName = "eth0";
  p.InterfaceIndex = 4;
  EXPECT_EQ(selectedResolverAddresses({" 192.0.2.1 ", "127.0.0.1", "0.0.0.0", "::", "224.0.0.251", "name",
                                       "fe80::1%4", "fe80::2", "fe80::3%eth9", "2001:db8::1%eth0",
                                       "2001:DB8::53", "192.0.2.1"},
                                      p),
            (std::vector<std::string>{"192.0.2.1", "fe80::1%eth0", "fe80::2%eth0", "2001:db8::53"}));
  // Without an interface name there is no zone to write, so the link-local entry is dropped and
  // the IPv4 one stays.
  p.InterfaceName.clear();
  EXPECT_EQ(selectedResolverAddresses({"fe80::1", "192.0.2.1"}, p), std::vector<std::string>{"192.0.2.1"});

  // Empty text yields no source at all, while text that is no address yields a source with an
  // empty IP. Callers have to tell the two apart.
  EXPECT_FALSE(physicalTCPSource("").has_value());
  EXPECT_EQ(physicalTCPSource("10.0.0.2")->IP, "10.0.0.2");
  EXPECT_EQ(physicalTCPSource("bogus")->IP, "");

  // Index and GUID alone are not enough to bind a socket; with no address the call returns an
  // error.
  PhysicalNetworkProfile noSource;
  noSource.InterfaceIndex = 3;
  noSource.InterfaceGUID = kGuid1;
  EXPECT_EQ(selectedPhysicalSocketControl(noSource).error().message(),
            "selected Windows interface has no usable IP identity");
}

TEST(PhysicalProfileTest, JSONFormRoundTrips) {
  PhysicalNetworkProfile p;
  p.ServiceName = p.InterfaceName = "eth0";
  p.InterfaceIndex = 3;
  p.IPMode = "dhcp";
  p.DNSMode = "unknown";
  p.IPAddress = "10.0.0.2";
  p.DNSServers = {"192.0.2.53"};
  // The fraction is 123,400,000 ns, or .1234 s, chosen to end in zeros so that trimming them can
  // be checked below.
  p.CapturedAt = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123400000));
  const auto j = PhysicalProfileToJSON(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors pins the key order and also shows that unset fields, such as the mask
  // and the router, are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"service_name", "interface_name", "interface_index", "ip_mode", "dns_mode",
                                            "ip_address", "dns_servers", "captured_at"}));
  const std::string captured = j["captured_at"];
  EXPECT_NE(captured.find(".1234"), std::string::npos) << captured;  // trailing zeros dropped
  EXPECT_EQ(captured.find(".12340"), std::string::npos) << captured;
  // The trip goes through text, so it covers the dump and the parser as well as the field mapping.
  auto back = PhysicalProfileFromJSON(jsontext::Parse(j.dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_TRUE(p.HasIdentity());
  EXPECT_FALSE(PhysicalNetworkProfile{}.HasIdentity());
  // A default profile still writes captured_at, as the year 1 zero time.
  EXPECT_EQ(PhysicalProfileToJSON(PhysicalNetworkProfile{})["captured_at"], "0001-01-01T00:00:00Z");
  // The offset is subtracted: 03:04:05.5 at +01:00 is 02:04:05.5 UTC, or 1704161045500 ms. The
  // form with a space in place of the T is refused.
  EXPECT_EQ(*ParseRFC3339("2024-01-02T03:04:05.5+01:00"),
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1704161045500)));
  EXPECT_FALSE(ParseRFC3339("2024-01-02 03:04:05Z").ok());
}

// The keyword must match as a whole word, so "nameservers" is ignored, and a bare "nameserver"
// adds nothing. Leading blanks, a tab separator and a trailing comment are accepted.
TEST(PhysicalInventoryTest, ResolverConfigurationLines) {
  EXPECT_EQ(ParseResolvConfServers("# c\nnameserver 192.0.2.1\n  nameserver\t2001:db8::1 # x\nnameservers 1.1.1.1\n"
                                   "search example\nnameserver\n"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
}

}  // namespace
}  // namespace velora
