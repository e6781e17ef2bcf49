// The gateway's direct-route test against this machine's own IPv4 route table: an
// address on an attached subnet is direct on that subnet's interface only; loopback and
// addresses reached through the default route never are. Nothing is sent.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "desktop/network/gateway/gateway_service_route.h"

namespace velora {
namespace {

struct OnLinkAddress {
  uint32_t index = 0;
  netaddr::IPAddr address;
};

// The first host of an attached IPv4 subnet (no next hop, neither a host route nor the
// default one, not loopback or multicast), with its interface.
std::optional<OnLinkAddress> AttachedSubnetHost() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return std::nullopt;
  std::optional<OnLinkAddress> found;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    const int bits = row.DestinationPrefix.PrefixLength;
    uint8_t destination[4];
    std::memcpy(destination, &row.DestinationPrefix.Prefix.Ipv4.sin_addr, 4);
    if (row.NextHop.Ipv4.sin_addr.s_addr != 0 || bits < 8 || bits > 30 || row.Loopback ||
        destination[0] == 127 || destination[0] >= 224) {
      continue;
    }
    OnLinkAddress host;
    host.index = row.InterfaceIndex;
    host.address.is4 = true;
    std::memcpy(host.address.bytes.data(), destination, 4);
    host.address.bytes[3] |= 1;  // inside the subnet: its prefix is at most 30 bits
    found = host;
  }
  FreeMibTable(table);
  return found;
}

netaddr::IPAddr Address(const char* text) { return *netaddr::ParseIPAddr(text); }

TEST(WindowsGatewayServiceRouteTest, AnAttachedSubnetIsDirectOnItsOwnInterfaceOnly) {
  std::optional<OnLinkAddress> host = AttachedSubnetHost();
  if (!host) GTEST_SKIP() << "this machine has no attached IPv4 subnet";
  SCOPED_TRACE(netaddr::FormatIPAddr(host->address) + " on interface " + std::to_string(host->index));

  EXPECT_TRUE(gatewayServiceRouteAllowed(host->index, host->address));
  EXPECT_FALSE(gatewayServiceRouteAllowed(host->index + 1000, host->address)) << "another interface";
  EXPECT_FALSE(gatewayServiceRouteAllowed(0, host->address)) << "no interface";
}

TEST(WindowsGatewayServiceRouteTest, LoopbackAndRoutedDestinationsAreNeverDirect) {
  std::optional<OnLinkAddress> host = AttachedSubnetHost();
  const uint32_t index = host ? host->index : 1;
  // 203.0.113.0/24, 2001:db8::/32 and fd00:db8::/32 (unique local) are no machine's
  // attached subnets, so the best route to them is a default one (or none).
  for (const char* text : {"127.0.0.1", "203.0.113.9", "224.0.0.251", "255.255.255.255", "::1", "2001:db8::9",
                           "fd00:db8::9", "ff02::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(gatewayServiceRouteAllowed(index, Address(text)));
  }
}

}  // namespace
}  // namespace velora
