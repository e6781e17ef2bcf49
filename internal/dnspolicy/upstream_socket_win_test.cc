// Winsock specifics of the upstream sockets: a lookup in a process that has opened no
// socket yet, and a refused connect that must fail at once instead of at the deadline.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "internal/dnspolicy/upstream_socket.h"

namespace velora::dnspolicy {
namespace {

using namespace std::chrono_literals;

// Registered first in this program, so nothing has started Winsock before it.
TEST(UpstreamSocketWindowsTest, LookupWorksBeforeAnySocketIsOpened) {
  auto found = ResolveHost("localhost", 0);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(found->empty());
}

TEST(UpstreamSocketWindowsTest, ARefusedConnectFailsBeforeTheDeadline) {
  // A port nobody listens on: bind a listener-less socket to learn a free one.
  auto loopback = netaddr::ParseIPAddr("127.0.0.1");
  ASSERT_TRUE(loopback);
  auto probe = UpstreamSocket::OpenForConnect(SocketKind::kTcp, *loopback, 9, loopback, nullptr);
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  sockaddr_storage bound{};
  int bound_len = sizeof bound;
  ASSERT_EQ(getsockname(static_cast<SOCKET>(*probe), reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
  const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  CloseSocketHandle(*probe);

  auto connected = UpstreamSocket::Connect(Context::Background(), SocketKind::kTcp, *loopback, port, std::nullopt,
                                           nullptr, Clock::now() + 30s);
  ASSERT_FALSE(connected.ok());
  EXPECT_FALSE(connected.error().Is(kErrSocketTimeout)) << connected.error().message();
  EXPECT_NE(connected.error().message().find("10061"), std::string::npos) << connected.error().message();  // refused
}

}  // namespace
}  // namespace velora::dnspolicy
