// The gateway's interface listing on the system's own adapters (under Wine: the host's),
// and a NAT gateway start on them with canned PowerShell answers. The tunnel adapter
// cannot exist here, so the start sees the listing with one tunnel entry added.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/network/gateway/gateway_interfaces.h"
#include "desktop/network/gateway/gateway_lan_probe.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/utf8_path.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

TEST(WindowsGatewayInterfaces, ListsTheAdaptersWithTheSystemsIndexes) {
  Result<std::vector<gatewayInterface>> list = listGatewayInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_FALSE(list->empty());
  const gatewayInterface* loopback = nullptr;
  for (const gatewayInterface& itf : *list) {
    EXPECT_FALSE(itf.name.empty());
    EXPECT_NE(itf.index, 0u) << itf.name;
    // The alias leads to the same index through the system's own lookup.
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    ASSERT_EQ(ConvertInterfaceAliasToLuid(Utf8ToWide(itf.name).c_str(), &luid), static_cast<DWORD>(NO_ERROR))
        << itf.name;
    ASSERT_EQ(ConvertInterfaceLuidToIndex(&luid, &index), static_cast<DWORD>(NO_ERROR)) << itf.name;
    EXPECT_EQ(index, itf.index) << itf.name;
    for (const std::string& address : itf.addresses) EXPECT_TRUE(netaddr::ParseIPPrefix(address)) << address;
    if (itf.loopback) loopback = &itf;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_TRUE(loopback->up);
  const std::vector<std::string>& own = loopback->addresses;
  EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1/8"), own.end());
  // The look-up the manager and the LAN-pair visitor use.
  EXPECT_EQ(gatewayInterfaceIndex(loopback->name), loopback->index);
  EXPECT_EQ(gatewayInterfaceIndex("no such adapter"), 0u);
}

struct LANAdapter {
  gatewayInterface adapter;
  netaddr::IPPrefix address;  // its IPv4 address with its length
  std::string network;          // the prefix it lies in, as text
};

// The first adapter of the listing that is up, not a loopback and has an IPv4 unicast
// address.
std::optional<LANAdapter> FindLANAdapter() {
  Result<std::vector<gatewayInterface>> list = listGatewayInterfaces();
  if (!list.ok()) return std::nullopt;
  for (const gatewayInterface& itf : *list) {
    if (!itf.up || itf.loopback) continue;
    for (const std::string& text : itf.addresses) {
      auto prefix = netaddr::ParseIPPrefix(text);
      if (prefix && prefix->addr.is4 && gatewayServiceUnicast(prefix->addr) && prefix->bits < 31) {
        netaddr::IPPrefix network = *prefix;
        network.addr.bytes = netaddr::MaskBytes(prefix->addr.bytes, prefix->bits);
        return LANAdapter{itf, *prefix, gatewayPrefixText(network)};
      }
    }
  }
  return std::nullopt;
}

TEST(WindowsGatewayManager, ANATStartGetsPastInspectionIntoTheWinNATPlan) {
  std::optional<LANAdapter> lan = FindLANAdapter();
  if (!lan) GTEST_SKIP() << "this machine has no adapter with an IPv4 LAN address";
  const auto& [adapter, address, network] = *lan;
  const gatewayInterface tunnel{"Velora VPN", 99, true, false, {"10.213.0.2/32"}};

  testsupport::TempDir dir("gateway-windows-nat");
  GatewayConfig section;
  section.Enabled = true;
  section.Mode = "nat";
  section.LANInterface = adapter.name;
  section.PublishedCIDRs = {network};
  section.AllowedSources = {"10.213.0.0/24"};
  section.StateFile = PathToUtf8(dir.path() / "nat.json");

  auto runner = std::make_shared<gatewaytest::ScriptRunner>();
  const nlohmann::json snapshot = {
      {"boot_id", "638400000000000000"},
      {"external_prefix", netaddr::FormatIPAddr(address.addr) + "/32"},
      {"interfaces",
       {{{"name", tunnel.name}, {"index", tunnel.index}, {"before", "Enabled"}},
        {{"name", adapter.name}, {"index", adapter.index}, {"before", "Enabled"}}}}};
  runner->Answer("Windows gateway interface identity is ambiguous", {snapshot.dump(), Error()});
  runner->Answer("ConvertTo-Json -InputObject @($rows)", {"[]", Error()});
  gatewayManagerOptions options;
  options.runner = runner;
  options.forwarding_lock_path = PathToUtf8(dir.path() / "forwarding.lock");
  // The check of the real start on this machine's listing, with the tunnel added.
  std::vector<gatewaySpec> inspected;
  options.inspect = [&](const gatewaySpec& spec) {
    inspected.push_back(spec);
    Result<std::vector<gatewayInterface>> now = listGatewayInterfaces();
    if (!now.ok()) return now.error();
    now->push_back(tunnel);
    return validateGatewayInterfaces(*now, spec);
  };
  GatewayManager manager(section, options);
  Error err = manager.Start(tunnel.name, "10.213.0.2", "");
  ASSERT_EQ(inspected.size(), 1u) << err.message();
  EXPECT_EQ(inspected[0].platform, "windows");
  EXPECT_GE(runner->count("New-NetNat"), 1u) << err.message();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(manager.IsActive());
  EXPECT_FALSE(manager.Stop());
}

TEST(WindowsGatewayLANProbe, PicksTheLANSourceAndReportsAnUnreachableHost) {
  std::optional<LANAdapter> lan = FindLANAdapter();
  if (!lan) GTEST_SKIP() << "this machine has no adapter with an IPv4 LAN address";
  const auto& [adapter, address, network] = *lan;
  // A host of the LAN that is not this machine: the address beside its own.
  netaddr::IPAddr other = address.addr;
  other.bytes[3] = static_cast<uint8_t>(other.bytes[3] ^ 1);
  const std::string& cidr = network;
  struct Case {
    std::string target;
    const char* want;
  };
  const std::vector<Case> cases = {
      {netaddr::FormatIPAddr(address.addr) + ":9", "health target is a local interface address, not a LAN host"},
      {netaddr::FormatIPAddr(other) + ":9", "gateway LAN TCP probe failed"},
  };
  for (const Case& c : cases) {
    Error err = probeGatewayLAN(Context::Background(), adapter.name, cidr, c.target);
    EXPECT_EQ(err.message(), c.want) << c.target;
  }
  // The LAN interface named wrongly has no source address for the target.
  EXPECT_EQ(probeGatewayLAN(Context::Background(), "no such adapter", cidr, cases[1].target).message(),
            "health target is not a distinct host on the configured LAN");
}

}  // namespace
}  // namespace velora
