// The IP Helper reader of the exit's physical path against this machine's own adapters.
// Only the software loopback adapter is certain to exist, so the checks centre on it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/system_network.h"
#include "testsupport/loopback_socket.h"

namespace velora::ternwick::physical {
namespace {

const netstack::Address kLoopback = netstack::Address::Parse("127.0.0.1");

// The adapter holding 127.0.0.1, or nullptr.
const Adapter* LoopbackAdapter(const std::vector<Adapter>& adapters) {
  // The result points into the caller's vector, so it holds only while that vector lives
  // unchanged.
  for (const Adapter& a : adapters) {
    for (const AdapterAddress& address : a.addresses) {
      if (address.addr == kLoopback) return &a;
    }
  }
  return nullptr;
}

// Checks the loopback adapter in detail, then applies to the whole list rules that hold on any
// machine: unique indexes, a known address family and a prefix that fits it.
TEST(WindowsSystemNetworkTest, AdaptersNameTheLoopbackAdapterWithItsAddressAndIndex) {
  Result<std::vector<Adapter>> adapters = NewSystemNetwork()->Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message();
  const Adapter* loopback = LoopbackAdapter(*adapters);
  ASSERT_NE(loopback, nullptr) << "no adapter holds 127.0.0.1";
  EXPECT_GT(loopback->index4, 0u);
  EXPECT_FALSE(loopback->name.empty());
  EXPECT_FALSE(loopback->hardware) << "the system says a loopback adapter is not hardware";
  for (const AdapterAddress& address : loopback->addresses) {
    if (address.addr == kLoopback) {
      EXPECT_EQ(address.prefix, 8);
    }
  }
  std::set<uint32_t> indexes;
  for (const Adapter& a : *adapters) {
    // Zero may occur more than once, because an adapter without IPv4 has no IPv4 index; any other
    // value must be new to the set.
    EXPECT_TRUE(indexes.insert(a.index4).second || a.index4 == 0) << "index " << a.index4 << " twice";
    for (const AdapterAddress& address : a.addresses) {
      EXPECT_TRUE(address.addr.is_v4() || address.addr.is_v6());
      EXPECT_LE(address.prefix, address.addr.is_v4() ? 32 : 128);
    }
  }
}

// The hook answers true even for loopback, which the system's own lookup reports as not hardware,
// so a true flag on each adapter shows that the hook replaced that lookup.
TEST(WindowsSystemNetworkTest, TheHardwareHookDecidesForEveryAdapterByName) {
  std::vector<std::string> asked;
  SystemNetworkOptions options;
  options.isHardware = [&](const std::string& name) {
    asked.push_back(name);
    return true;
  };
  Result<std::vector<Adapter>> adapters = NewSystemNetwork(options)->Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message();
  // Equal sizes mean one question per adapter, and they make the indexing of asked in the loop
  // valid.
  ASSERT_EQ(asked.size(), adapters->size());
  for (size_t i = 0; i < adapters->size(); ++i) {
    EXPECT_EQ(asked[i], (*adapters)[i].name);
    EXPECT_TRUE((*adapters)[i].hardware);
  }
}

TEST(WindowsSystemNetworkTest, RoutesNameOnlyListedAdapters) {
  auto system = NewSystemNetwork();
  Result<std::vector<Adapter>> adapters = system->Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message();
  Result<std::vector<RouteRow>> routes = system->Routes();
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  for (const RouteRow& route : *routes) {
    const bool listed = std::any_of(adapters->begin(), adapters->end(), [&](const Adapter& a) {
      // A route row carries one index whichever family it belongs to, while an adapter can have
      // different ones for IPv4 and IPv6, so either may match.
      return a.index4 == route.index || a.index6 == route.index;
    });
    EXPECT_TRUE(listed) << "route on interface " << route.index;
    EXPECT_LE(route.prefix, route.destination.is_v4() ? 32 : 128);
    // An unset next hop is an on-link route; a set one must be of the same family as the
    // destination, 4 or 16 bytes in both.
    if (route.nextHop.len != 0) {
      EXPECT_EQ(route.nextHop.len, route.destination.len);
    }
  }
}

// A socket pinned to the loopback adapter still reaches 127.0.0.1; a socket that is not
// one is refused with the public code.
TEST(WindowsSystemNetworkTest, BindInterfacePinsASocketToTheAdapter) {
  testsupport::LoopbackSocket receiver = testsupport::LoopbackSocket::Udp();  // starts Winsock
  ASSERT_TRUE(receiver.valid());
  auto system = NewSystemNetwork();
  Result<std::vector<Adapter>> adapters = system->Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message();
  const Adapter* loopback = LoopbackAdapter(*adapters);
  ASSERT_NE(loopback, nullptr);
  Profile profile;
  profile.InterfaceIndex = loopback->index4;
  // The IPv4 source makes BindInterface take its IPv4 branch, which must match the AF_INET socket
  // created below.
  profile.Source.addr = kLoopback;

  const SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(sender, INVALID_SOCKET);
  Error bound = system->BindInterface(static_cast<intptr_t>(sender), profile);
  EXPECT_TRUE(bound.ok()) << bound.message();
  const char ping[] = "ping";
  // Four bytes are sent, without the string's terminator. The receive buffer holds eight, so a
  // longer datagram would show up as a different count.
  EXPECT_TRUE(testsupport::SendDatagram(static_cast<int>(sender), ping, 4, testsupport::LoopbackPeer(receiver.port())));
  // With a timeout, a datagram that never arrives fails the test instead of hanging it.
  testsupport::SetIoTimeout(receiver.fd(), std::chrono::seconds(5));
  char got[8] = {};
  testsupport::DatagramPeer from;
  EXPECT_EQ(testsupport::ReceiveDatagram(receiver.fd(), got, sizeof got, &from), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::closesocket(sender);

  // The profile is the one that just worked, so the refusal can come from the socket alone.
  EXPECT_TRUE(system->BindInterface(static_cast<intptr_t>(INVALID_SOCKET), profile).Is(exitcodes::kBindingFailed));
}

}  // namespace
}  // namespace velora::ternwick::physical
