#include "ternwick/netstack/packet_spares.h"

#include <gtest/gtest.h>

namespace velora::netstack {
namespace {

Packet WithCapacity(size_t n) {
  Packet p(n, 7);
  return p;
}

// What comes back is kept emptied, with its capacity, up to the bound; the rest (and a
// buffer without capacity) is freed, and the caller's list is left empty either way.
TEST(PacketSpares, KeepsWhatFitsItsBoundEmptiedAndHandsItBack) {
  PacketSpares spares(250);
  std::vector<Packet> done;
  done.push_back(WithCapacity(100));
  done.push_back(Packet{});
  done.push_back(WithCapacity(100));
  done.push_back(WithCapacity(100));  // over the bound
  done.push_back(WithCapacity(40));   // still fits
  spares.Return(done);
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(spares.Bytes(), 240u);

  std::vector<Packet> out;
  spares.Take(out, 2);
  ASSERT_EQ(out.size(), 2u);
  size_t taken = 0;
  for (const Packet& p : out) {
    EXPECT_TRUE(p.empty());
    taken += p.capacity();
  }
  EXPECT_EQ(spares.Bytes(), 240u - taken);
  spares.Take(out, 10);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(spares.Bytes(), 0u);
  spares.Take(out, 10);
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace velora::netstack
