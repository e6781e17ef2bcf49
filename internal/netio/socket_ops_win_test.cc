// Winsock reports its failures through WSAGetLastError, not errno: the socket layer must
// keep every failure's reason for the TLS layer's messages.
#include <winsock2.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velora
