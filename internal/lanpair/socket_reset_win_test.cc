// Ending a relayed TCP connection on Winsock, seen from the loopback peer: a shut-down
// sending side reads as the end of the stream, a reset as WSAECONNRESET.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "internal/lanpair/conn.h"
#include "testsupport/loopback_socket.h"

namespace velora::lanpair {
namespace {

// A connected loopback pair. Members initialize in declaration order, so the listener must stay
// first: connecting needs its port and accepting its descriptor.
struct Pair {
  testsupport::LoopbackSocket listener = testsupport::LoopbackSocket::Listen();
  int local = testsupport::ConnectLoopback(listener.port());
  int peer = testsupport::AcceptConnection(listener.fd());
  ~Pair() {
    testsupport::CloseConnection(local);
    testsupport::CloseConnection(peer);
  }
};

TEST(WindowsSocketEndTest, ShutdownWriteEndsThePeersStreamAndKeepsReading) {
  Pair pair;
  ASSERT_GE(pair.local, 0);
  ASSERT_GE(pair.peer, 0);
  // The timeouts turn a missing end of stream into a failed check instead of a hung test.
  testsupport::SetIoTimeout(pair.peer, std::chrono::seconds(5));
  testsupport::SetIoTimeout(pair.local, std::chrono::seconds(5));
  // An Error tests true when it holds a failure, so false here means the shutdown succeeded.
  ASSERT_FALSE(ShutdownWrite(pair.local));
  char byte = 0;
  EXPECT_EQ(testsupport::ReceiveBytes(pair.peer, &byte, 1), 0) << "end of stream";
  ASSERT_EQ(testsupport::SendBytes(pair.peer, "x", 1), 1);
  EXPECT_EQ(testsupport::ReceiveBytes(pair.local, &byte, 1), 1) << "the other direction stays open";

  EXPECT_TRUE(ShutdownWrite(-1)) << "not a socket";
}

TEST(WindowsSocketEndTest, AResetSocketResetsThePeerWhenClosed) {
  Pair pair;
  ASSERT_GE(pair.local, 0);
  ASSERT_GE(pair.peer, 0);
  testsupport::SetIoTimeout(pair.peer, std::chrono::seconds(5));
  ASSERT_TRUE(ResetSocket(pair.local));
  // Setting zero linger sends nothing by itself on Winsock; this close triggers the reset.
  testsupport::CloseConnection(pair.local);
  // Keeps the destructor from closing the same descriptor number a second time.
  pair.local = -1;
  char byte = 0;
  EXPECT_EQ(testsupport::ReceiveBytes(pair.peer, &byte, 1), -1);
  // Read right after the receive, before another Winsock call can replace the thread's last error.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  EXPECT_FALSE(ResetSocket(-1)) << "not a socket";
}

}  // namespace
}  // namespace velora::lanpair
