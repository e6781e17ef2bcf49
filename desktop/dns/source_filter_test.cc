#include "desktop/dns/source_filter.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

AddressKey V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return AddressKeyV4(bytes);
}

TEST(SourceFilterTest, LoopbackAndOwnAddressesOnlyWithBoundedRereads) {
  int reads = 0;
  std::vector<AddressKey> own = {V4(10, 77, 0, 1)};
  Clock::time_point now{};
  SourceFilter filter([&] { ++reads; return own; }, [&] { return now; });

  AddressKey v6loop{};
  v6loop[15] = 1;
  EXPECT_TRUE(filter.Allowed(V4(127, 0, 0, 1)));
  EXPECT_TRUE(filter.Allowed(V4(127, 9, 9, 9)));
  EXPECT_TRUE(filter.Allowed(v6loop));
  EXPECT_EQ(reads, 0);  // loopback never reads the system

  EXPECT_TRUE(filter.Allowed(V4(10, 77, 0, 1)));
  EXPECT_FALSE(filter.Allowed(V4(10, 77, 0, 2)));
  EXPECT_FALSE(filter.Allowed(V4(10, 77, 0, 3)));
  EXPECT_EQ(reads, 1);  // a flood of strangers costs one read a second

  // An address added to the machine is seen after the second has passed.
  own.push_back(V4(10, 77, 0, 2));
  EXPECT_FALSE(filter.Allowed(V4(10, 77, 0, 2)));
  now += std::chrono::milliseconds(1001);
  EXPECT_TRUE(filter.Allowed(V4(10, 77, 0, 2)));
  EXPECT_EQ(reads, 2);
  // A clock that went back re-reads rather than trusting the old list forever.
  now -= std::chrono::seconds(10);
  EXPECT_FALSE(filter.Allowed(V4(192, 0, 2, 1)));
  EXPECT_EQ(reads, 3);
}

TEST(SourceFilterTest, OwnAddressesCountOnlyWhenTheDatagramCameInOverLoopback) {
  int reads = 0;
  SourceFilter filter([&] { ++reads; return std::vector<AddressKey>{V4(10, 77, 0, 1)}; });
  EXPECT_FALSE(filter.Allowed(V4(10, 77, 0, 1), /*fromLoopback=*/false));
  EXPECT_TRUE(filter.Allowed(V4(127, 0, 0, 1), /*fromLoopback=*/false));
  EXPECT_EQ(reads, 0);  // a forged source from a link never costs a read
  EXPECT_TRUE(filter.Allowed(V4(10, 77, 0, 1), /*fromLoopback=*/true));
  EXPECT_FALSE(filter.Allowed(V4(10, 77, 0, 1), /*fromLoopback=*/false));
}

}  // namespace
}  // namespace velora
