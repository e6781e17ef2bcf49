// The interface query's strict reader and the native local interface inventory.
#include "desktop/network/physical/local_interfaces.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velora {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the parser then reports as a query without records.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/desktop/network/physical/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kGuid = "6b29fc40-ca47-1067-b31d-00dd010662da";

// The array covers a row with a gateway, one without, and one with no identity at all, which is
// kept with index 0 and an empty GUID. The second fixture is a lone object and its /23 network
// shows a prefix that does not end on a byte boundary.
TEST(InterfaceRecordsTest, FixturesGiveTheirRows) {
  auto rows = parseWindowsInterfaceRecords(Fixture("interfaces_array.json"));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<LocalInterface>{
                       {12, kGuid, "Ethernet", "192.168.1.23", "192.168.1.0/24", "192.168.1.1"},
                       {14, "0f0e0d0c-0b0a-4908-8706-050403020100", "Wi-Fi", "172.16.5.9", "172.16.0.0/16", ""},
                       {0, "", "Bare", "10.9.9.9", "10.0.0.0/8", ""},
                   }));
  rows = parseWindowsInterfaceRecords(Fixture("interfaces_object.json"));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<LocalInterface>{{7, kGuid, "LAN", "192.168.50.2", "192.168.50.0/23", ""}}));
}

// Compares whole messages, so each case also pins which check refuses the input and not merely
// that it is refused.
TEST(InterfaceRecordsTest, Refusals) {
  // A complete record that parses by itself. The cases that put a byte order mark, a warning or an
  // unclosed bracket before it therefore fail because of that addition alone, which the final
  // check of this test confirms.
  const std::string good = R"({"InterfaceIndex":5,"InterfaceGUID":")" + std::string(kGuid) +
                           R"(","InterfaceAlias":"a","IPAddress":"10.0.0.1","PrefixLength":8})";
  struct {
    std::string output;
    std::string want;
  } cases[] = {
      {"\xff\xfe[]", "Windows interface query output is not UTF-8"},
      {"  ", "Windows interface query returned no records"},
      {" null\r\n", "Windows interface query returned no records"},
      {"\xEF\xBB\xBF" + good, "unexpected Windows interface query output"},
      {"WARNING: x " + good, "unexpected Windows interface query output"},
      {"[" + good, "parse Windows interface array: invalid JSON"},
      {"{\"InterfaceIndex\":\"5\"}", "parse Windows interface object: InterfaceIndex is not an integer"},
      {R"({"InterfaceIndex":5,"InterfaceGUID":"","InterfaceAlias":"a","IPAddress":"10.0.0.1","PrefixLength":8})",
       "incomplete Windows adapter identity"},
      {R"([{"InterfaceIndex":5,"InterfaceGUID":"00000000-0000-0000-0000-000000000000","IPAddress":"10.0.0.1"}])",
       "incomplete Windows adapter identity"},
      {R"([{"InterfaceIndex":0,"InterfaceGUID":"","InterfaceAlias":"a","IPAddress":"2001:db8::1","PrefixLength":64}])",
       "Windows interface query returned no valid IPv4 records"},
      {R"([{"InterfaceIndex":0,"InterfaceAlias":"a","IPAddress":"10.0.0.1","PrefixLength":-1}])",
       "Windows interface query returned no valid IPv4 records"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWindowsInterfaceRecords(c.output).error().message(), c.want) << c.output;
  }
  EXPECT_TRUE(parseWindowsInterfaceRecords(good).ok());
}

// The valid baseline: a loopback adapter with index 1 and LUID 11, and an Ethernet adapter with
// index 2 and LUID 12 that has one address and one gateway. Addresses and routes repeat the index
// and LUID of their adapter, so changing either side breaks the match.
windowsPhysicalInventory Lan() {
  windowsPhysicalInventory inv;
  inv.Adapters = {{1, 11, 24, "lo", "", true, false, false, {}}, {2, 12, 6, "eth0", kGuid, true, false, true, {}}};
  inv.Addresses = {{1, 11, "127.0.0.1", 8, true, false, false}, {2, 12, "192.168.1.20", 24, true, false, false}};
  inv.Routes = {{2, 12, "192.168.1.1", 0}};
  return inv;
}

TEST(LocalInterfaceSnapshotTest, StrictIdentityRules) {
  // Plays the live system and must agree with Lan. The live type takes the GUID before the alias,
  // the inventory type the alias before the GUID. Any index other than 1 is answered as eth0.
  auto reader = [](int64_t index) -> Result<windowsLocalAdapter> {
    if (index == 1) return windowsLocalAdapter{1, 11, 24, "", "lo", true, false};
    return windowsLocalAdapter{2, 12, 6, kGuid, "eth0", true, true};
  };
  auto rows = windowsLocalInterfacesFromSnapshot("", reader, Lan());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Only eth0 appears: the loopback adapter passes its checks but adds no row.
  EXPECT_EQ(*rows, (std::vector<LocalInterface>{{2, kGuid, "eth0", "192.168.1.20", "192.168.1.0/24", "192.168.1.1"}}));

  struct Case {
    const char* name;
    std::function<void(windowsPhysicalInventory&)> change;
    std::string want;
  };
  // Each case changes one thing in the inventory while the reader keeps its answers. That is why
  // the PPP case reports a changed identity: the inventory says type 23, the reader says 6, and
  // this comparison comes before the PPP rule. With eth0 down only loopback remains, so the result
  // is the error for no rows.
  const Case cases[] = {
      {"index twice", [](auto& i) { i.Adapters.push_back(i.Adapters[1]); }, "Windows local adapter index is ambiguous"},
      {"LUID 0", [](auto& i) { i.Adapters[1].LUID = 0; }, "Windows local adapter identity is invalid"},
      {"address LUID", [](auto& i) { i.Addresses[1].LUID = 99; },
       "Windows local address adapter changed during inventory"},
      {"renamed", [](auto& i) { i.Adapters[1].Alias = "eth1"; }, "Windows local adapter identity changed after inventory"},
      {"virtual adapter", [](auto& i) { i.Adapters.push_back({3, 13, 6, "vpn", "", true, false, false, {}});
                                        // The adapter needs an address too, because an adapter
                                        // without one is skipped before its hardware flag is
                                        // looked at.
                                        i.Addresses.push_back({3, 13, "10.8.0.2", 24, true, false, false}); },
       "Windows local nonhardware adapter membership is unavailable"},
      {"PPP adapter", [](auto& i) { i.Adapters[1].IfType = 23; }, "Windows local adapter identity changed after inventory"},
      {"two gateways", [](auto& i) { i.Routes.push_back({2, 12, "192.168.1.254", 0}); },
       "Windows local default gateway is ambiguous"},
      {"gateway LUID", [](auto& i) { i.Routes[0].LUID = 5; }, "Windows local gateway adapter changed during inventory"},
      {"nothing up", [](auto& i) { i.Adapters[1].Up = false; },
       "Windows local interface inventory returned no valid IPv4 records"},
  };
  for (const Case& c : cases) {
    // A fresh inventory for each case keeps one change from leaking into the next.
    windowsPhysicalInventory inv = Lan();
    c.change(inv);
    // Adds an answer for index 3. The plain reader would describe eth0 there, and the virtual
    // adapter case would stop at the identity comparison instead of the nonhardware rule.
    auto vpnReader = [&](int64_t index) -> Result<windowsLocalAdapter> {
      if (index == 3) return windowsLocalAdapter{3, 13, 6, "", "vpn", true, false};
      return reader(index);
    };
    EXPECT_EQ(windowsLocalInterfacesFromSnapshot("", vpnReader, inv).error().message(), c.want) << c.name;
  }
  // A null reader is refused before the inventory is examined, so even a valid one does not help.
  EXPECT_EQ(windowsLocalInterfacesFromSnapshot("", nullptr, Lan()).error().message(),
            "Windows local interface identity reader is unavailable");
}

TEST(LocalInterfaceSnapshotTest, ValidRows) {
  const LocalInterface row{2, kGuid, "eth0", "192.168.1.20", "192.168.1.0/24", ""};
  EXPECT_TRUE(isValidLocalInterface(row, "velora"));
  // The first five names fall to the prefix list. VELORA matches no prefix and is refused only
  // because the session adapter's name is compared without regard to case.
  for (const char* name : {"lo", "tun0", "tap1", "docker0", "br-1234", "VELORA"}) {
    LocalInterface r = row;
    r.Name = name;
    EXPECT_FALSE(isValidLocalInterface(r, "velora")) << name;
  }
  LocalInterface linkLocal = row;
  linkLocal.IP = "169.254.3.4";
  // With an empty adapter name that comparison is off, so the 169.254. address is the sole reason
  // for refusal.
  EXPECT_FALSE(isValidLocalInterface(linkLocal, ""));
  // The edges of the prefix range: 0 clears every bit, 32 keeps every bit, and 33 is out of range
  // and gives an empty string.
  EXPECT_EQ(IPv4NetworkOf("192.168.1.20", 0), "0.0.0.0/0");
  EXPECT_EQ(IPv4NetworkOf("192.168.1.20", 32), "192.168.1.20/32");
  EXPECT_EQ(IPv4NetworkOf("192.168.1.20", 33), "");
}

}  // namespace
}  // namespace velora
