// Pinning Winsock sockets to an adapter by its index (the unicast-interface options),
// against the software loopback adapter, the one adapter every machine has.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

constexpr uint32_t kIfTypeSoftwareLoopback = 24;

Result<windowsLocalAdapter> LoopbackAdapter() {
  for (int64_t index = 1; index <= 64; ++index) {
    Result<windowsLocalAdapter> adapter = nativeWindowsLocalAdapter(index);
    if (adapter.ok() && adapter->IfType == kIfTypeSoftwareLoopback) return adapter;
  }
  return Error::New("no loopback adapter among the first indexes");
}

TEST(WindowsPhysicalBindingTest, APinnedSocketStillReachesItsAdapter) {
  testsupport::LoopbackSocket receiver = testsupport::LoopbackSocket::Udp();  // starts Winsock
  ASSERT_TRUE(receiver.valid());
  Result<windowsLocalAdapter> loopback = LoopbackAdapter();
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();

  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  Error pinned = pinSocketToAdapter("udp4", static_cast<uintptr_t>(s), *loopback);
  ASSERT_TRUE(pinned.ok()) << pinned.message();
  EXPECT_TRUE(testsupport::SendDatagram(static_cast<int>(s), "pin", 3, testsupport::LoopbackPeer(receiver.port())));
  testsupport::SetIoTimeout(receiver.fd(), std::chrono::seconds(5));
  char got[8] = {};
  testsupport::DatagramPeer from;
  EXPECT_EQ(testsupport::ReceiveDatagram(receiver.fd(), got, sizeof got, &from), 3);
  EXPECT_EQ(std::string(got, 3), "pin");
  ::closesocket(s);
}

// IP_UNICAST_IF takes the index in network order in 32 bits, so an index above 24 bits
// (or a negative one) would name another interface: refused before the option is set.
TEST(WindowsPhysicalBindingTest, IndexesTheIPv4OptionCannotCarryAndBadSocketsAreRefused) {
  testsupport::LoopbackSocket started = testsupport::LoopbackSocket::Udp();  // starts Winsock
  ASSERT_TRUE(started.valid());
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  for (int64_t index : {int64_t{-1}, int64_t{0x1000000}, int64_t{0x7fffffff}}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(bindLANPairInterface(static_cast<uintptr_t>(s), index, false).ok());
  }
  ::closesocket(s);

  for (bool ipv6 : {false, true}) {
    Error err = bindLANPairInterface(static_cast<uintptr_t>(INVALID_SOCKET), 1, ipv6);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("Winsock error 10038"), std::string::npos) << err.message();  // WSAENOTSOCK
  }
}

}  // namespace
}  // namespace velora
