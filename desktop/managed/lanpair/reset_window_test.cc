#include "desktop/managed/lanpair/reset_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velora {
namespace {

// An IPv4 TCP segment from `sport` of 10.8.0.2 to `dport` of 10.8.0.1.
std::vector<uint8_t> Segment(uint16_t sport, uint16_t dport, uint8_t flags, size_t payload = 0) {
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 6;
  const uint8_t src[4] = {10, 8, 0, 2}, dst[4] = {10, 8, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
  p[32] = 0x50;
  p[33] = flags;
  return p;
}

constexpr uint8_t kRst = 0x04, kAck = 0x10, kFin = 0x01, kSyn = 0x02, kPsh = 0x08;

TEST(LANPairResetWindow, OneResetPerAbortedConnectionWithinTheWindow) {
  pairedLANGatewayResets window({{"10.8.0.2", 5000}}, {{"10.8.0.1", 40001}, {"10.8.0.1", 40002}});
  int written = 0;
  auto tunnel = [&](std::span<const uint8_t>) {
    ++written;
    return Error();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"data packet", Segment(5000, 40001, kAck | kPsh, 10), false},
      {"reset with payload", Segment(5000, 40001, kRst, 4), false},
      {"reset with FIN", Segment(5000, 40001, kRst | kFin), false},
      {"reset with SYN", Segment(5000, 40001, kRst | kSyn), false},
      {"reset from another port", Segment(5001, 40001, kRst), false},
      {"reset to a connection not aborted", Segment(5000, 40003, kRst), false},
      {"reset", Segment(5000, 40001, kRst), true},
      {"second reset of the same connection", Segment(5000, 40001, kRst | kAck), false},
      {"reset with ACK", Segment(5000, 40002, kRst | kAck), true},
  };
  for (const Case& c : cases) EXPECT_EQ(window.write(c.packet, tunnel).first, c.handled) << c.name;
  EXPECT_EQ(written, 2);
  EXPECT_EQ(window.pending(), 0u);
  window.wait();  // returns at once: nothing pending
}

TEST(LANPairResetWindow, NothingLeavesAfterTheWindow) {
  pairedLANGatewayResets window({{"10.8.0.2", 5000}}, {{"10.8.0.1", 40001}}, std::chrono::milliseconds(20));
  const auto start = Clock::now();
  window.wait();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
  EXPECT_FALSE(window.write(Segment(5000, 40001, kRst), [](std::span<const uint8_t>) { return Error(); }).first);
}

TEST(LANPairResetWindow, ParserRefusesWhatIsNotAWholeSegment) {
  LANPairTcpHeader tcp;
  std::vector<uint8_t> good = Segment(5000, 40001, kRst);
  EXPECT_TRUE(ParseLANPairTcp(good, &tcp));
  EXPECT_EQ(tcp.source, (LANPairPeer{"10.8.0.2", 5000}));
  std::vector<uint8_t> cut(good.begin(), good.begin() + 30);
  EXPECT_FALSE(ParseLANPairTcp(cut, &tcp));
  std::vector<uint8_t> udp = good;
  udp[9] = 17;
  EXPECT_FALSE(ParseLANPairTcp(udp, &tcp));
  std::vector<uint8_t> fragment = good;
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(ParseLANPairTcp(fragment, &tcp));
  EXPECT_FALSE(ParseLANPairTcp({}, &tcp));
}

}  // namespace
}  // namespace velora
