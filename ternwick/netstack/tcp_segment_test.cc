#include "ternwick/netstack/tcp_segment.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ternwick/netstack/byte_ring.h"

namespace velora::netstack {
namespace {

// A send buffer whose data wraps around its end: the segment built from the two views
// carries the bytes in order with a valid checksum, also into a reused packet that held
// a longer packet before (nothing of it may survive), for IPv4 and IPv6, with and without
// options.
TEST(TcpSegmentTest, PayloadWrappedAroundTheRingArrivesWholeInAReusedPacket) {
  struct Case {
    const char* local;
    const char* remote;
    bool timestamps;
  };
  const Case cases[] = {{"10.0.0.2", "198.18.0.1", false}, {"10.0.0.2", "198.18.0.1", true}, {"fd00::2", "fd00::1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    ByteRing ring;
    ring.set_limit(4096);
    std::vector<uint8_t> filler(3000, 0xee), data(1400);
    std::iota(data.begin(), data.end(), uint8_t(1));
    ring.Append(filler);
    ring.Consume(filler.size() - 10);  // an empty ring would start again at its front
    ring.Append(data);                 // from offset 3000 of a 4096-byte ring: wraps after 1096 bytes
    ASSERT_EQ(ring.capacity(), 4096u);
    OutSegment s{7, 9, kACK | kPSH, 512, {}, {}};
    s.opts.has_ts = c.timestamps;
    s.opts.tsval = 0x01020304;
    const auto [head, tail] = ring.View(10 + 100, 1300);
    ASSERT_FALSE(tail.empty());
    s.payload = head;
    const TupleKey key{Address::Parse(c.remote), 80, Address::Parse(c.local), 40000};
    Packet pkt(2000, 0xab);
    BuildSegment(key, s, pkt, tail);
    const std::optional<IPView> ip = ReadIP(pkt);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->dst, key.remote);
    const std::optional<Segment> seg = ParseSegment(*ip);
    ASSERT_TRUE(seg);
    EXPECT_TRUE(seg->checksum_ok);
    EXPECT_EQ(seg->seq, 7u);
    EXPECT_EQ(seg->opts.has_ts, c.timestamps);
    EXPECT_EQ(std::vector<uint8_t>(seg->payload.begin(), seg->payload.end()),
              std::vector<uint8_t>(data.begin() + 100, data.begin() + 1400));
  }
}

TEST(TcpSegmentTest, RingViewOfNothingIsEmpty) {
  ByteRing ring;
  const auto [head, tail] = ring.View(0, 0);
  EXPECT_TRUE(head.empty());
  EXPECT_TRUE(tail.empty());
}

}  // namespace
}  // namespace velora::netstack
