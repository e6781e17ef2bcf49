// Winsock reports its failures through WSAGetLastError, not errno: the socket layer must
// keep every failure's reason for the TLS layer's messages and the readers' waits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "internal/netio/dialer.h"
#include "internal/netio/socket_ops.h"

namespace velora {
namespace {

TEST(WindowsSocketOpsTest, AFailedPollKeepsItsReason) {
  Result<int> fd = NewSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  CloseSocket(*fd);
  // A poll of no valid socket fails with WSAENOTSOCK.
  EXPECT_LT(PollSocket(*fd, kSocketReadable, 0), 0);
  EXPECT_EQ(LastSocketErrorCode(), WSAENOTSOCK);
  EXPECT_EQ(LastSocketErrorText(), "winsock error 10038");
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int NewUdp() {
  Result<int> made = NewSocket(AF_INET, SOCK_DGRAM);
  return made.ok() ? *made : -1;
}

struct Udp {
  SocketGuard fd{NewUdp()};
  sockaddr_in address{};
  Udp() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)BindSocket(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(static_cast<SOCKET>(fd.get()), reinterpret_cast<sockaddr*>(&address), &length);
  }
  long SendTo(const Udp& to, const std::string& text) const {
    return SocketSendTo(fd.get(), text.data(), text.size(), reinterpret_cast<const sockaddr*>(&to.address),
                        sizeof to.address);
  }
  std::string Receive() const {
    char buffer[64];
    bool truncated = false;
    const long n = SocketRecvFrom(fd.get(), buffer, sizeof buffer, &truncated, nullptr, nullptr);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }
};

TEST(WindowsSocketOpsTest, ADatagramReadBeforeTheReplyWaitsForIt) {
  Udp a, b;
  ASSERT_GE(a.fd.get(), 0);
  ASSERT_GE(b.fd.get(), 0);
  // A stale failure of an earlier call must not decide this read.
  EXPECT_LT(PollSocket(-1, kSocketReadable, 0), 0);
  char buffer[16];
  bool truncated = false;
  sockaddr_storage from{};
  size_t from_length = sizeof from;
  EXPECT_EQ(SocketRecvFrom(a.fd.get(), buffer, sizeof buffer, &truncated, reinterpret_cast<sockaddr*>(&from),
                           &from_length),
            -1);
  EXPECT_EQ(LastSocketErrorCode(), WSAEWOULDBLOCK);
  EXPECT_TRUE(LastSocketErrorRetry());

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b.SendTo(a, "late");
  });
  EXPECT_TRUE(WaitSocket(Context::Background(), a.fd.get(), kSocketReadable, Clock::now() + std::chrono::seconds(20))
                  .ok());
  late.join();
  from_length = sizeof from;
  EXPECT_EQ(SocketRecvFrom(a.fd.get(), buffer, sizeof buffer, &truncated, reinterpret_cast<sockaddr*>(&from),
                           &from_length),
            4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_FALSE(truncated);
  ASSERT_EQ(from_length, sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from)->sin_port, b.address.sin_port);
}

TEST(WindowsSocketOpsTest, ALongDatagramIsCutAndSaysSo) {
  Udp a, b;
  ASSERT_EQ(b.SendTo(a, "0123456789"), 10);
  ASSERT_TRUE(WaitSocket(Context::Background(), a.fd.get(), kSocketReadable, Clock::now() + std::chrono::seconds(20))
                  .ok());
  char buffer[4];
  bool truncated = false;
  EXPECT_EQ(SocketRecvFrom(a.fd.get(), buffer, sizeof buffer, &truncated, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_TRUE(truncated);
}

TEST(WindowsSocketOpsTest, APortUnreachableAnswerIsNotTheEndOfTheSocket) {
  Udp a;
  sockaddr_in gone{};
  {
    Udp closed;
    gone = closed.address;
  }
  // Connected to a port nobody listens on: on Windows the send's ICMP answer leaves a
  // reset for the next receive (Wine reports none; there this only shows the read goes on).
  ASSERT_EQ(::connect(static_cast<SOCKET>(a.fd.get()), reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
  ASSERT_EQ(SocketSend(a.fd.get(), "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.Receive(), "");
  EXPECT_TRUE(LastSocketErrorRetry()) << "winsock error " << LastSocketErrorCode();

  // The peer comes back on that port; its datagram is read.
  SocketGuard peer(NewUdp());
  ASSERT_TRUE(BindSocket(peer.get(), reinterpret_cast<sockaddr*>(&gone), sizeof gone).ok());
  ASSERT_EQ(SocketSendTo(peer.get(), "back", 4, reinterpret_cast<sockaddr*>(&a.address), sizeof a.address), 4);
  ASSERT_TRUE(WaitSocket(Context::Background(), a.fd.get(), kSocketReadable, Clock::now() + std::chrono::seconds(20))
                  .ok());
  EXPECT_EQ(a.Receive(), "back");
}

TEST(WindowsSocketOpsTest, AFailedListenKeepsItsReason) {
  Udp a;
  Error err = ListenSocket(a.fd.get(), 4);  // a datagram socket cannot listen
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(LastSocketErrorCode(), WSAEOPNOTSUPP);
  EXPECT_EQ(err.message(), "winsock error 10045");
}

}  // namespace
}  // namespace velora
