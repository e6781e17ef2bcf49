// The interface control's refusals and the bounded accept loop over loopback.
#include "desktop/managed/lanpair/sockets.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <vector>

#include "desktop/managed/lanpair/dial.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

// A converted Error that is false means success, so the first two calls must return the refusal
// text and the third must return nothing.
TEST(LANPairSockets, InterfaceControlRefusals) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const char* kRefused = "LAN pairing requires a TCP or UDP socket and a valid network interface";
  // Interface index 1 is valid here, so the refusal comes from "tcp", which lacks the 4 or 6
  // suffix.
  EXPECT_EQ(lanPairInterfaceControl(1)("tcp", "10.0.0.1:1", static_cast<uintptr_t>(fd)).message(), kRefused);
  // The network is acceptable this time; index 0 alone causes the refusal.
  EXPECT_EQ(lanPairInterfaceControl(0)("tcp4", "10.0.0.1:1", static_cast<uintptr_t>(fd)).message(), kRefused);
  EXPECT_FALSE(lanPairInterfaceControl(1)("tcp4", "10.0.0.1:1", static_cast<uintptr_t>(fd)));  // lo
  ::close(fd);
}

TEST(LANPairSockets, SourcesAreAddressBytesWithMappedIPv4Unmapped) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
  sockaddr_in plain{};
  plain.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.0.0.1", &plain.sin_addr);
  sockaddr_in6 v6 = mapped;
  ::inet_pton(AF_INET6, "fd00::1", &v6.sin6_addr);
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(LANPairSourceOf(&mapped), std::string("\x0a\0\0\x01", 4));
  EXPECT_EQ(LANPairSourceOf(&plain), LANPairSourceOf(&mapped));
  EXPECT_EQ(LANPairSourceOf(&v6).size(), 16u);
  EXPECT_EQ(LANPairSourceOf(&other), "");
}

TEST(LANPairSockets, AcceptLoopClosesThe65thConnectionAtOnce) {
  Result<int> listener = ListenLANPair("tcp4", *netaddr::ParseIPAddr("127.0.0.1"), 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(*listener, reinterpret_cast<sockaddr*>(&at), &len);
  // The listener was opened on port 0, so the system chose the port and it has to be read back.
  const int port = ntohs(at.sin_port);
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  std::function<void()> stop = serveLANPairTCP(*listener, [&](const Ctx& ctx, int fd, const std::function<void()>&) {
    // Taking the lock before notifying keeps the wake-up from falling between a handler's check of
    // its condition and its sleep, where it would be lost.
    ScopedOnDone wake(ctx, [&] {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return release || ctx->Done(); });
    ::close(fd);
  });
  std::vector<int> clients;
  for (int i = 0; i < kLANPairMaxHandlers; ++i) clients.push_back(testsupport::ConnectLoopback(port));
  {
    std::unique_lock<std::mutex> lock(mu);
    // A completed connect only proves that the connection is queued. All 64 handlers must be
    // running before the next client is certain to be the one over the limit.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == kLANPairMaxHandlers; }));
  }
  const int extra = testsupport::ConnectLoopback(port);
  ASSERT_TRUE(testsupport::WaitReadable(extra, std::chrono::seconds(5)));
  char byte;
  // Zero is an orderly close and a negative result a reset; either shows that no handler kept the
  // connection.
  EXPECT_LE(testsupport::ReceiveBytes(extra, &byte, 1), 0);  // closed without a handler
  // The stop ends every handler (their context) and returns once they have.
  stop();
  // The count is read without the lock because no handler is left after the stop. A value still at
  // the limit shows the extra connection never reached one.
  EXPECT_EQ(held, kLANPairMaxHandlers);
  for (int fd : clients) ::close(fd);
  ::close(extra);
}

}  // namespace
}  // namespace velora
