// The relay's copy buffer: growth while reads fill it, its charge, the headroom it
// leaves in the budget, and its shrinking when reads stay small.
#include "ternwick/packetgateway/tcp_pump_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace velora::packetgateway {
namespace {

int64_t used(const std::shared_ptr<Budget>& b) { return b->Usage().first; }

TEST(TCPPumpBufferTest, GrowthAndCharge) {
  constexpr size_t kFull = size_t(-1);  // a read that fills the buffer, whatever its size
  struct Case {
    const char* name;
    int64_t budget, headroom;
    size_t ceiling;
    std::vector<size_t> reads;
    size_t wantSize;
    int64_t wantCharged;
  };
  const Case cases[] = {
      {"one full read doubles", 1 << 20, 0, 262'144, {kFull}, 65'536, 32'768},
      {"full reads reach the ceiling", 1 << 20, 0, 262'144, {kFull, kFull, kFull, kFull, kFull}, 262'144, 229'376},
      {"partial reads keep the size", 1 << 20, 0, 262'144, {32'767, 100, 1}, 32'768, 0},
      {"a paced ceiling never grows", 1 << 20, 0, 32'768, {kFull, kFull}, 32'768, 0},
      // 100,000 free: 32,768 fits with 50,000 left over; the next 65,536 does not.
      {"headroom stops growth", 100'000, 50'000, 262'144, {kFull, kFull, kFull}, 65'536, 32'768},
      {"a full budget refuses", 16'384, 0, 262'144, {kFull}, 32'768, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = Budget::NewRoot(c.budget);
    {
      tcpPumpBuffer buffer(budget, c.headroom, kPumpBufferStart, c.ceiling);
      for (size_t n : c.reads) {
        const size_t size = buffer.space().size();
        buffer.readReturned(n == kFull ? size : n);
      }
      EXPECT_EQ(buffer.size(), c.wantSize);
      EXPECT_EQ(buffer.space().size(), c.wantSize);
      EXPECT_EQ(buffer.charged(), c.wantCharged);
      EXPECT_EQ(used(budget), c.wantCharged);
    }
    EXPECT_EQ(used(budget), 0) << "the charge goes back with the buffer";
    EXPECT_FALSE(budget->Failed());
  }
}

TEST(TCPPumpBufferTest, ShrinksAfterARunOfSmallReads) {
  auto budget = Budget::NewRoot(1 << 20);
  tcpPumpBuffer buffer(budget, 0);
  for (int i = 0; i < 3; i++) buffer.readReturned(buffer.size());
  ASSERT_EQ(buffer.size(), 262'144u);
  // A read of a quarter or more breaks the run.
  for (int i = 0; i < 15; i++) buffer.readReturned(100);
  buffer.readReturned(65'536);
  for (int i = 0; i < 15; i++) buffer.readReturned(100);
  EXPECT_EQ(buffer.size(), 262'144u);
  buffer.readReturned(100);
  EXPECT_EQ(buffer.size(), 131'072u);
  EXPECT_EQ(used(budget), 131'072 - 32'768);
  for (int i = 0; i < 16 * 4; i++) buffer.readReturned(1);
  EXPECT_EQ(buffer.size(), kPumpBufferStart) << "never below the starting size";
  EXPECT_EQ(used(budget), 0);
  // A busy flow again grows again.
  buffer.readReturned(buffer.size());
  EXPECT_EQ(buffer.size(), 65'536u);
  EXPECT_EQ(used(budget), 32'768);
}

}  // namespace
}  // namespace velora::packetgateway
