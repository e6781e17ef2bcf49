#include "ternwick/netstack/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;

Packet P(uint8_t tag) { return Packet(20, tag); }

// An owner that takes the stack's output itself: waiting leaves the packets queued,
// taking hands them over in order, and a held write is seen by its holder.
TEST(ChannelLinkTest, OwnerTakesHeldOutputItself) {
  ChannelLink link(8, 1500);
  std::vector<Packet> out;
  EXPECT_EQ(link.TakeOutbound(out, 4), 0u);

  bool queued = false;
  {
    ChannelLink::QuietWrites hold(link);
    EXPECT_FALSE(hold.Queued());
    std::vector<Packet> w{P(1), P(2), P(3)};
    EXPECT_EQ(link.WritePackets(w), 3u);
    queued = hold.Queued();
  }
  EXPECT_TRUE(queued);
  {
    ChannelLink::QuietWrites hold(link);  // a new hold starts with nothing seen
    EXPECT_FALSE(hold.Queued());
    ChannelLink other(8, 1500);
    std::vector<Packet> w{P(9)};
    other.WritePackets(w);  // another link's writes are not held here
    EXPECT_FALSE(hold.Queued());
  }

  Ctx ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(link.WaitOutbound(ctx));
  EXPECT_EQ(link.QueueLength(), 3u);  // waiting took nothing
  EXPECT_EQ(link.TakeOutbound(out, 2), 2u);
  EXPECT_EQ(link.TakeOutbound(out, 4), 1u);
  ASSERT_EQ(out.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(out[i][0], i + 1);
}

TEST(ChannelLinkTest, WaitOutboundEndsWithItsContextOrTheLink) {
  ChannelLink link(8, 1500);
  Ctx ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(link.WaitOutbound(ctx));
  canceller.join();

  Ctx live = Context::WithCancel(Context::Background());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    link.Close();
  });
  EXPECT_FALSE(link.WaitOutbound(live));
  closer.join();
  std::vector<Packet> out;
  EXPECT_EQ(link.TakeOutbound(out, 4), 0u);
}

// A room callback armed by a full queue runs when the owner's take frees half of it.
TEST(ChannelLinkTest, TakingFreesRoomForAWaitingWriter) {
  ChannelLink link(4, 1500);
  int rooms = 0;
  link.SetRoomCallback([&] { rooms++; });
  std::vector<Packet> w{P(1), P(2), P(3), P(4), P(5)};
  EXPECT_EQ(link.WritePackets(w), 4u);  // the fifth finds no room
  std::vector<Packet> out;
  EXPECT_EQ(link.TakeOutbound(out, 1), 1u);
  EXPECT_EQ(rooms, 0);
  EXPECT_EQ(link.TakeOutbound(out, 1), 1u);
  EXPECT_EQ(rooms, 1);
}

}  // namespace
}  // namespace velora::netstack
