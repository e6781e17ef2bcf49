#include "ternwick/physical/owned_conn.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/netio/io_errors.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/physical/owned_conn_test_util.h"

namespace velora::ternwick::physical {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

Clock::time_point In(std::chrono::milliseconds d) { return Clock::now() + d; }

// Reads are tried before any wait: what is already there comes back at once, a passed
// deadline still wins, an idle socket waits for its deadline, and a close wakes a waiting
// read.
TEST(OwnedConnTest, ReadsTakeWhatIsThereAndWaitOnlyWhenNothingIs) {
  struct Case {
    const char* name;
    bool dataWaiting;
    std::chrono::milliseconds deadline;  // from now; negative: already passed
    bool closeWhileWaiting;
    Error want;  // none: the waiting bytes
  };
  const Case cases[] = {
      {"data waiting", true, 5000ms, false, Error()},
      {"deadline passed with data waiting", true, -1ms, false, packetgateway::kErrDeadline},
      {"idle until the deadline", false, 100ms, false, packetgateway::kErrDeadline},
      {"closed while waiting", false, 5000ms, true, kErrClosedConn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair(SOCK_STREAM);
    const std::vector<uint8_t> sent = {1, 2, 3, 4, 5};
    if (c.dataWaiting) {
      ASSERT_EQ(::send(pair.peer(), sent.data(), sent.size(), 0), ssize_t(sent.size()));
    }
    pair.conn->SetReadDeadline(In(c.deadline));
    std::thread closer;
    if (c.closeWhileWaiting) {
      closer = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        pair.conn->Close();
      });
    }
    std::vector<uint8_t> out(64);
    const auto started = Clock::now();
    auto n = pair.conn->Read(out);
    if (closer.joinable()) closer.join();
    if (!c.want) {
      ASSERT_TRUE(n.ok()) << n.error().message();
      out.resize(*n);
      EXPECT_EQ(out, sent);
      continue;
    }
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().Is(c.want)) << n.error().message();
    if (c.closeWhileWaiting) {
      EXPECT_LT(Clock::now() - started, 2s);  // woken, not timed out
    }
  }
}

TEST(OwnedConnTest, EndOfStreamAfterThePeerCloses) {
  LoopbackPair pair(SOCK_STREAM);
  ::shutdown(pair.peer(), SHUT_WR);
  pair.conn->SetReadDeadline(In(5000ms));
  std::vector<uint8_t> out(16);
  auto n = pair.conn->Read(out);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(packetgateway::kErrEndOfStream)) << n.error().message();
}

// A peer that reads nothing: the write goes as far as the socket buffers take it and then
// ends at its deadline; with the peer reading, a large write completes whole.
TEST(OwnedConnTest, WritesWaitForRoomUntilTheirDeadline) {
  LoopbackPair pair(SOCK_STREAM);
  const std::vector<uint8_t> big(16 << 20, 0x5a);
  pair.conn->SetWriteDeadline(In(200ms));
  auto stalled = pair.conn->Write(big);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().Is(packetgateway::kErrDeadline)) << stalled.error().message();

  LoopbackPair flowing(SOCK_STREAM);
  size_t drained = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    while (drained < big.size()) {
      const ssize_t r = ::recv(flowing.peer(), buf.data(), buf.size(), 0);
      if (r <= 0) break;
      drained += size_t(r);
    }
  });
  flowing.conn->SetWriteDeadline(In(30000ms));
  auto n = flowing.conn->Write(big);
  reader.join();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(drained, big.size());
}

}  // namespace
}  // namespace velora::ternwick::physical
