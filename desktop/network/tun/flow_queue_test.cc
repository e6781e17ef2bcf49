#include "desktop/network/tun/flow_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velora {
namespace {

constexpr size_t kSlot = 64;

// An IPv4 UDP packet of `size` bytes from port `port` whose last byte is `mark`.
std::vector<uint8_t> Udp4(uint16_t port, uint8_t mark, size_t size = kSlot) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[9] = 17;
  p[12] = 10, p[15] = 2;  // 10.0.0.2 -> 10.0.0.1
  p[16] = 10, p[19] = 1;
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  p[22] = 0x01, p[23] = 0xbb;
  p.back() = mark;
  return p;
}

// Queues `packet` through a one-slot reservation.
void Put(FlowQueue& q, const std::vector<uint8_t>& packet) {
  std::array<std::span<uint8_t>, 1> slot;
  ASSERT_EQ(q.Reserve(1, slot), 1u);
  std::copy(packet.begin(), packet.end(), slot[0].begin());
  q.Commit(0, packet.size(), FlowQueue::FlowHash(packet));
  q.EndReserve();
}

// Reads the first `n` of the reserved slots `room`: packets of flow 7000 marked 'N'.
void ReadInto(FlowQueue& q, std::span<std::span<uint8_t>> room, size_t n) {
  const std::vector<uint8_t> packet = Udp4(7000, 'N');
  for (size_t i = 0; i < n; ++i) {
    std::copy(packet.begin(), packet.end(), room[i].begin());
    q.Commit(i, packet.size(), FlowQueue::FlowHash(packet));
  }
  q.EndReserve();
}

// The marks of the next `n` packets in service order (their slots released).
std::string TakeMarks(FlowQueue& q, size_t n) {
  std::vector<std::span<const uint8_t>> out(n);
  const size_t got = q.Take(out);
  std::string marks;
  for (size_t i = 0; i < got; ++i) marks += static_cast<char>(out[i].back());
  q.Release();
  return marks;
}

TEST(FlowQueueTest, ANewFlowPassesTheBacklogOfABulkFlow) {
  struct Case {
    const char* name;
    size_t bulk_taken_before;  // bulk packets already sent when the ping arrives
    std::string want;          // service order: a..f bulk, P the ping
  };
  const Case cases[] = {
      // Both new: the bulk flow's one quantum first, then the ping.
      {"ping right behind a fresh backlog", 0, "aPbcdef"},
      // The bulk flow has had its turn: the ping goes first.
      {"ping behind a running transfer", 2, "Pcdef"},
  };
  for (const Case& c : cases) {
    FlowQueue q(16, kSlot, kSlot);
    for (char m = 'a'; m <= 'f'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
    EXPECT_EQ(TakeMarks(q, c.bulk_taken_before), std::string("ab").substr(0, c.bulk_taken_before)) << c.name;
    Put(q, Udp4(6000, 'P', 30));
    EXPECT_EQ(TakeMarks(q, 16), c.want) << c.name;
    EXPECT_TRUE(q.empty()) << c.name;
    EXPECT_EQ(q.bytes(), 0u) << c.name;
  }
}

TEST(FlowQueueTest, TwoBulkFlowsShareByBytes) {
  FlowQueue q(16, kSlot, kSlot);
  for (char m = 'a'; m <= 'd'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
  for (char m = 'A'; m <= 'D'; ++m) Put(q, Udp4(5001, static_cast<uint8_t>(m)));
  EXPECT_EQ(TakeMarks(q, 16), "aAbBcCdD");
}

TEST(FlowQueueTest, AQuantumOfSeveralPacketsKeepsAFlowsRunTogether) {
  FlowQueue q(16, kSlot, 3 * kSlot);
  for (char m = 'a'; m <= 'f'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
  for (char m = 'A'; m <= 'F'; ++m) Put(q, Udp4(5001, static_cast<uint8_t>(m)));
  EXPECT_EQ(TakeMarks(q, 16), "abcABCdefDEF");
}

TEST(FlowQueueTest, FullQueueDropsTheOldestPacketOfTheFullestFlow) {
  FlowQueue q(8, kSlot, kSlot);
  EXPECT_EQ(q.capacity_bytes(), 8 * kSlot);
  Put(q, Udp4(6000, 'P', 30));
  for (char m = 'a'; m <= 'g'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
  EXPECT_EQ(q.packets(), 8u);
  std::array<std::span<uint8_t>, 3> room;
  EXPECT_EQ(q.Reserve(3, room), 3u);  // three of the bulk flow go, the lone packet stays
  ReadInto(q, room, 3);
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_EQ(q.packets(), 8u);
  EXPECT_LE(q.bytes(), q.capacity_bytes());
  EXPECT_EQ(TakeMarks(q, 8), "PdNeNfNg");
}

TEST(FlowQueueTest, RoomForSeveralPacketsDropsFromTheFullestFlowUntilItIsEmptyThenTheNext) {
  FlowQueue q(8, kSlot, kSlot);
  for (char m = 'a'; m <= 'c'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
  for (char m = 'A'; m <= 'B'; ++m) Put(q, Udp4(5001, static_cast<uint8_t>(m)));
  Put(q, Udp4(6000, 'P', 30));
  for (char m = 'x'; m <= 'y'; ++m) Put(q, Udp4(5002, static_cast<uint8_t>(m), 40));
  ASSERT_EQ(q.packets(), 8u);
  std::array<std::span<uint8_t>, 4> room;
  // All three of the fullest flow, then the oldest of the next fullest.
  EXPECT_EQ(q.Reserve(4, room), 4u);
  ReadInto(q, room, 4);
  EXPECT_EQ(q.dropped(), 4u);
  EXPECT_EQ(TakeMarks(q, 8), "BPxyNNNN");
  EXPECT_TRUE(q.empty());
}

TEST(FlowQueueTest, AReadThatFindsLessThanItsRoomDropsOnlyForThePacketsItRead) {
  // Seven queued (the ping P and a..f of one bulk flow) and one slot free: a room of four
  // is the free slot and the slots of a, b and c, lent until the read ends.
  struct Case {
    const char* name;
    size_t read;             // packets the read found
    bool reject_first;       // the first packet read is rejected (not IP)
    uint64_t want_dropped;
    std::string want;        // service order afterwards
  };
  const Case cases[] = {
      {"nothing read after a stall", 0, false, 0, "aPbcdef"},
      {"the free slot is enough", 1, false, 0, "aPNbcdef"},
      {"one more than the free slots", 2, false, 1, "bPNcNdef"},
      {"the whole room", 4, false, 3, "dPNeNfNN"},
      {"a rejected packet still overwrote a lent slot", 2, true, 1, "bPNcdef"},
  };
  for (const Case& c : cases) {
    FlowQueue q(8, kSlot, kSlot);
    for (char m = 'a'; m <= 'c'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
    Put(q, Udp4(6000, 'P', 30));
    for (char m = 'd'; m <= 'f'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
    std::array<std::span<uint8_t>, 4> room;
    ASSERT_EQ(q.Reserve(4, room), 4u) << c.name;
    const std::vector<uint8_t> packet = Udp4(7000, 'N');
    for (size_t i = 0; i < c.read; ++i) {
      std::copy(packet.begin(), packet.end(), room[i].begin());
      if (i == 0 && c.reject_first) {
        q.Discard(i);
      } else {
        q.Commit(i, packet.size(), FlowQueue::FlowHash(packet));
      }
    }
    q.EndReserve();
    EXPECT_EQ(q.dropped(), c.want_dropped) << c.name;
    EXPECT_EQ(TakeMarks(q, 8), c.want) << c.name;
    EXPECT_TRUE(q.empty()) << c.name;
    EXPECT_EQ(q.bytes(), 0u) << c.name;
    // Every slot is free again.
    EXPECT_EQ(q.Reserve(8, std::span(room).first(4)), 4u) << c.name;
    q.EndReserve();
    EXPECT_EQ(q.dropped(), c.want_dropped) << c.name;
  }
}

TEST(FlowQueueTest, TakenSlotsAreNotReusedBeforeRelease) {
  FlowQueue q(4, kSlot, kSlot);
  for (char m = 'a'; m <= 'd'; ++m) Put(q, Udp4(5000, static_cast<uint8_t>(m)));
  std::vector<std::span<const uint8_t>> out(2);
  ASSERT_EQ(q.Take(out), 2u);
  std::array<std::span<uint8_t>, 4> room;
  // Two slots are being sent: only the two queued packets can make room.
  EXPECT_EQ(q.Reserve(4, room), 2u);
  ReadInto(q, room, 2);
  EXPECT_EQ(out[0].back(), 'a');
  EXPECT_EQ(out[1].back(), 'b');
  EXPECT_EQ(q.dropped(), 2u);
  q.Release();
  EXPECT_EQ(q.Reserve(4, room), 4u);
  q.EndReserve();
}

TEST(FlowQueueTest, FlowHashSeesAddressesProtocolAndPorts) {
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  v6[40] = 0x12;
  std::vector<uint8_t> v6_other_port = v6;
  v6_other_port[41] = 0x34;
  std::vector<uint8_t> fragment = Udp4(5000, 1);
  fragment[7] = 8;  // a later fragment: no ports in it
  std::vector<uint8_t> fragment_other = Udp4(5001, 2);
  fragment_other[7] = 8;
  struct Case {
    const char* name;
    std::vector<uint8_t> a, b;
    bool same;
  };
  const Case cases[] = {
      {"same flow, other payload", Udp4(5000, 1), Udp4(5000, 2, 90), true},
      {"other source port", Udp4(5000, 1), Udp4(5001, 1), false},
      {"IPv6 other port", v6, v6_other_port, false},
      {"later fragments of one pair", fragment, fragment_other, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlowQueue::FlowHash(c.a) == FlowQueue::FlowHash(c.b), c.same) << c.name;
  }
  EXPECT_EQ(FlowQueue::FlowHash(std::vector<uint8_t>(19, 0x45)), 0u);
  EXPECT_EQ(FlowQueue::FlowHash(std::vector<uint8_t>(39, 0x60)), 0u);
  EXPECT_EQ(FlowQueue::FlowHash({}), 0u);
}

}  // namespace
}  // namespace velora
