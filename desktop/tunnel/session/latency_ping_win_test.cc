// One echo through the system's PING.EXE, to the loopback address only.
#include <gtest/gtest.h>

#include "desktop/tunnel/session/latency_ping.h"

namespace velora {
namespace {

TEST(WindowsLatencyPingTest, TheLoopbackAddressAnswers) {
  Error err = PingOnce(Context::Background(), "127.0.0.1");
  EXPECT_TRUE(err.ok()) << err.message();
}

// PING.EXE reads its options anywhere on the line: a host that looks like one would turn
// the probe into another command ("-t" pings until stopped).
TEST(WindowsLatencyPingTest, HostsThatLookLikeOptionsAreRefused) {
  for (const char* host : {"", "-t", "/t", "-n"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(PingOnce(Context::Background(), host).ok());
  }
}

}  // namespace
}  // namespace velora
