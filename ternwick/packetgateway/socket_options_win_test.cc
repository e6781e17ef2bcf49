// The raw socket options of native connections on Winsock sockets: buffer sizes, the
// receive buffer request and don't-fragment, read back through getsockopt.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {
namespace {

// Winsock option numbers are written out here, so the read-back does not depend on the constants
// that the tested code uses.
constexpr int kIpDontFragment = 14;    // IP_DONTFRAGMENT of ws2ipdef.h
constexpr int kIpv6DontFragment = 14;  // IPV6_DONTFRAG

Target T(const char* address, uint16_t port) { return Target{Address::Parse(address), port}; }

// A datagram connection whose raw access hands out one Winsock socket.
class rawConn : public NativeConn, public RawSocketAccess {
 public:
  rawConn(Target remote, SOCKET s) : remote_(remote), s_(s) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Error::New("not read here"); }
  Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  // The connection does not own the socket: Close leaves it open, and the tests call closesocket
  // themselves.
  void Close() override {}
  ConnKind Kind() const override { return ConnKind::kDatagram; }
  Target RemoteAddr() const override { return remote_; }
  // Runs fn at once on the calling thread and returns its error unchanged, so a Winsock failure
  // inside fn reaches the test.
  Error Control(const std::function<Error(intptr_t)>& fn) override { return fn(static_cast<intptr_t>(s_)); }

 private:
  Target remote_;
  SOCKET s_;
};

int GetInt(SOCKET s, int level, int name) {
  int value = -1;
  int length = sizeof value;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length), 0) << WSAGetLastError();
  return value;
}

class WindowsSocketOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    // Winsock counts startups, so the WSACleanup in TearDown balances this one for each test.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

TEST_F(WindowsSocketOptionsTest, BuffersAndDontFragmentOnAnIPv4Socket) {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  rawConn conn(T("127.0.0.1", 9), s);

  // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(setReceiveBuffer(conn, 96 * 1024));
  Result<Buffers> buffers = socketBuffers(conn);
  ASSERT_TRUE(buffers.ok()) << buffers.error().message();
  EXPECT_EQ(buffers->receive, GetInt(s, SOL_SOCKET, SO_RCVBUF));
  // The system may grant more than the 98,304 bytes requested, hence a lower bound here and
  // equality only against getsockopt.
  EXPECT_GE(buffers->receive, 96 * 1024);
  EXPECT_EQ(buffers->send, GetInt(s, SOL_SOCKET, SO_SNDBUF));
  EXPECT_GT(buffers->send, 0);

  // The last round sets the flag again after it was cleared, so a setter that works just once
  // would fail.
  for (bool on : {true, false, true}) {
    ASSERT_FALSE(setDontFragment(conn, on));
    EXPECT_EQ(GetInt(s, IPPROTO_IP, kIpDontFragment) != 0, on);
  }
  ::closesocket(s);
}

TEST_F(WindowsSocketOptionsTest, DontFragmentOnAnIPv6SocketUsesTheIPv6Level) {
  const SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  // A host without IPv6 skips the test instead of failing it.
  if (s == INVALID_SOCKET) GTEST_SKIP() << "no IPv6 sockets here";
  rawConn conn(T("2001:db8::1", 9), s);
  for (bool on : {true, false}) {
    ASSERT_FALSE(setDontFragment(conn, on));
    EXPECT_EQ(GetInt(s, IPPROTO_IPV6, kIpv6DontFragment) != 0, on);
  }
  ::closesocket(s);
}

TEST_F(WindowsSocketOptionsTest, AClosedSocketFailsWithTheWinsockError) {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  ::closesocket(s);
  rawConn conn(T("127.0.0.1", 9), s);
  Result<Buffers> buffers = socketBuffers(conn);
  ASSERT_FALSE(buffers.ok());
  // rawGetInt builds "getsockopt: winsock error 10038"; searching for the tail leaves the name of
  // the call open.
  EXPECT_NE(buffers.error().message().find("winsock error 10038"), std::string::npos)  // WSAENOTSOCK
      << buffers.error().message();
  EXPECT_TRUE(setDontFragment(conn, true));
}

}  // namespace
}  // namespace velora::packetgateway
