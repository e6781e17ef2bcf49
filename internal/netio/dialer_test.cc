// The system dialer against loopback peers: the same code dials through POSIX sockets and
// Winsock, so every case runs on both platforms (the name lookup that never ends needs a
// namespace and lives in dialer_linux_test.cc).
#include "internal/netio/dialer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(SystemDialerLoopbackTest, ConnectsRefusesAndStopsAsAsked) {
  testsupport::LoopbackSocket listening = testsupport::LoopbackSocket::Listen();
  ASSERT_TRUE(listening.valid());
  // A port nothing listens on any more.
  int closed_port = 0;
  {
    testsupport::LoopbackSocket gone = testsupport::LoopbackSocket::Listen();
    ASSERT_TRUE(gone.valid());
    closed_port = gone.port();
  }
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();

  struct Case {
    const char* name;
    std::string host;
    int port;
    Ctx ctx;
    Error cause;  // none: the dial succeeds
    std::string text_start;
  };
  const Case cases[] = {
      {"address literal", "127.0.0.1", listening.port(), Context::Background(), Error(), ""},
      {"name", "localhost", listening.port(), Context::Background(), Error(), ""},
      {"refused", "127.0.0.1", closed_port, Context::Background(), kErrConnRefused, "dial: connect: "},
      {"cancelled", "127.0.0.1", listening.port(), cancelled, kErrCanceled, "context canceled"},
  };
  std::shared_ptr<TunnelDialer> dialer = NewSystemDialer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Result<int> fd = dialer->Dial(c.ctx, DialNetwork::kTcp, c.host, std::to_string(c.port), start + 20s);
    if (!c.cause) {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      const int accepted = testsupport::AcceptConnection(listening.fd());
      EXPECT_GE(accepted, 0);
      // The dialed socket carries bytes to the peer.
      EXPECT_EQ(SocketSend(*fd, "ping", 4), 4) << LastSocketErrorText();
      char got[4] = {};
      testsupport::SetIoTimeout(accepted, 10s);
      EXPECT_EQ(testsupport::ReceiveBytes(accepted, got, sizeof got), 4);
      EXPECT_EQ(std::string(got, 4), "ping");
      testsupport::CloseConnection(accepted);
      CloseSocket(*fd);
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(fd.error().Is(c.cause)) << fd.error().message();
    EXPECT_EQ(fd.error().message().rfind(c.text_start, 0), 0u) << fd.error().message();
    // Refused at once, not after waiting out the deadline.
    EXPECT_FALSE(fd.error().Is(kErrIOTimeout)) << fd.error().message();
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(SystemDialerLoopbackTest, UdpDialSendsToItsPeer) {
  testsupport::LoopbackSocket peer = testsupport::LoopbackSocket::Udp();
  ASSERT_TRUE(peer.valid());
  Result<int> fd = NewSystemDialer()->Dial(Context::Background(), DialNetwork::kUdp, "127.0.0.1",
                                           std::to_string(peer.port()), Clock::now() + 10s);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(SocketSend(*fd, "query", 5), 5) << LastSocketErrorText();
  ASSERT_TRUE(testsupport::WaitReadable(peer.fd(), 10s));
  char got[16] = {};
  testsupport::DatagramPeer from;
  EXPECT_EQ(testsupport::ReceiveDatagram(peer.fd(), got, sizeof got, &from), 5);
  EXPECT_EQ(std::string(got, 5), "query");
  // The answer comes back on the dialed socket.
  ASSERT_TRUE(testsupport::SendDatagram(peer.fd(), "answer", 6, from));
  char answer[16] = {};
  ASSERT_FALSE(WaitSocket(Context::Background(), *fd, kSocketReadable, Clock::now() + 10s));
  EXPECT_EQ(SocketRecv(*fd, answer, sizeof answer), 6) << LastSocketErrorText();
  EXPECT_EQ(std::string(answer, 6), "answer");
  CloseSocket(*fd);
}

}  // namespace
}  // namespace velora
