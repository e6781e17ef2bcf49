/*
 * Tests subtraction with fixed tables, with block counts worked out by hand, and against a
 * per-address model. The tables fix the output order and the error names, the counts check
 * splitting and the size limit, and the model looks for lost, extra or doubly covered addresses
 * under random overlapping removals.
 */
#include "internal/mobilepolicy/prefix_subtract.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <random>

#include <gtest/gtest.h>

namespace velora::mobilepolicy {
namespace {

using Texts = std::vector<std::string>;

// Results are compared in order. "8000::/1" precedes "::/1" because '8' sorts before ':' as a
// character. The two nested-removal cases apply the same cuts in opposite order and must agree.
// The last case shows that removals are not parsed when there is no base.
TEST(SubtractTest, Cases) {
  struct Case {
    const char* name;
    Texts base, removed, want;
  } cases[] = {
      {"nothing removed keeps both halves, sorted as text", {"::/1", "8000::/1"}, {}, {"8000::/1", "::/1"}},
      {"base masked and repeats dropped", {"2001:db8::1/64", "2001:db8::/64"}, {}, {"2001:db8::/64"}},
      {"removing the whole base", {"::/1"}, {"::/0"}, {}},
      {"removing a longer part of a /1",
       {"8000::/1"},
       {"c000::/2"},
       {"8000::/2"}},
      {"removal outside the base changes nothing", {"::/1"}, {"8000::/3"}, {"::/1"}},
      {"other family is ignored", {"10.0.0.0/8"}, {"2001:db8::/32"}, {"10.0.0.0/8"}},
      {"IPv4 halves", {"10.0.0.0/30"}, {"10.0.0.1/32"}, {"10.0.0.0/32", "10.0.0.2/31"}},
      {"a removal inside an earlier removal", {"10.0.0.0/29"}, {"10.0.0.0/30", "10.0.0.1/32"}, {"10.0.0.4/30"}},
      {"a removal covering earlier pieces", {"10.0.0.0/29"}, {"10.0.0.1/32", "10.0.0.0/30"}, {"10.0.0.4/30"}},
      {"no base", {}, {"bogus"}, {}},
  };
  for (const Case& c : cases) {
    auto got = Subtract(c.base, c.removed);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The last case has a valid first base entry, so it checks that later entries are validated too.
TEST(SubtractTest, Errors) {
  struct Case {
    Texts base, removed;
    const char* want;
  } cases[] = {
      {{"not a prefix"}, {}, "invalid_excluded_rule"},
      {{"2001:db8::1"}, {}, "invalid_excluded_rule"},  // an address, not a prefix
      {{"::ffff:10.0.0.0/104"}, {}, "invalid_excluded_rule"},
      {{"::/1"}, {"::ffff:10.0.0.1/128"}, "invalid_required_rule"},
      {{"::/1"}, {"::1/129"}, "invalid_required_rule"},
      {{"::/1", "junk"}, {}, "invalid_excluded_rule"},
  };
  for (const Case& c : cases) {
    auto got = Subtract(c.base, c.removed);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Going from /1 down to /128 leaves one sibling at each of 127 levels; with the untouched 8000::/1
// that makes 128.
TEST(SubtractTest, HostRemovedFromOneHalfLeaves127Siblings) {
  auto got = Subtract({"::/1", "8000::/1"}, {"2001:db8::1/128"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 128u);
  EXPECT_NE(std::find(got->begin(), got->end(), "8000::/1"), got->end());
  EXPECT_NE(std::find(got->begin(), got->end(), "2001:db8::/128"), got->end());  // the neighbour
  EXPECT_EQ(std::find(got->begin(), got->end(), "2001:db8::1/128"), got->end());
  // The third bit of 2001:db8::1 is 1, so the sibling at that level has it cleared: ::/3.
  EXPECT_NE(std::find(got->begin(), got->end(), "::/3"), got->end());
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
}

TEST(SubtractTest, CountLimitAtTheBoundary) {
  // Every odd host of a /18 taken out leaves its 8192 even hosts: exactly the limit.
  Texts odd;
  for (int i = 1; i < 16384; i += 2) {
    // The index spreads over the last two octets: 257 becomes 10.0.1.1.
    odd.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
  }
  auto at = Subtract({"10.0.0.0/18"}, odd);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->size(), kMaxSubtractPrefixes);
  // The extra /8 lies outside all the cuts and adds a single block, the 8193rd.
  auto over = Subtract({"10.0.0.0/18", "11.0.0.0/8"}, odd);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "route_count_limit");

  // Scattered IPv6 hosts: each costs up to 127 routes.
  Texts hosts;
  for (int i = 0; i < 100; ++i) {
    char text[64];
    // The first groups are 0x40 apart, so the hosts differ within their top 10 bits. Below that
    // each has its own 118 siblings, and 100 hosts give at least 11800 blocks, over the limit of
    // 8192.
    snprintf(text, sizeof text, "%x::1/128", 0x1000 + i * 0x40);
    hosts.push_back(text);
  }
  auto scattered = Subtract({"::/1", "8000::/1"}, hosts);
  ASSERT_FALSE(scattered.ok());
  EXPECT_EQ(scattered.error().message(), "route_count_limit");
}

// Against a bit-by-bit model over a small IPv4 block: every address is covered exactly
// when no removed prefix holds it, and no two result blocks overlap.
TEST(SubtractTest, MatchesAddressModel) {
  // The fixed seed repeats the same rounds on each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Texts removed;
    std::vector<bool> kept(256, true);
    // From 0 to 5 removals, so rounds with nothing removed occur as well.
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const int bits = 24 + static_cast<int>(rng() % 9);
      const uint32_t size = 1u << (32 - bits);
      // Clears the host bits so the model marks the same range the prefix covers: for a /30, 13
      // becomes 12 and addresses 12 to 15 go.
      const uint32_t start = (rng() % 256) & ~(size - 1);
      removed.push_back("10.0.0." + std::to_string(start) + "/" + std::to_string(bits));
      for (uint32_t a = start; a < start + size; ++a) kept[a] = false;
    }
    auto got = Subtract({"10.0.0.0/24"}, removed);
    ASSERT_TRUE(got.ok());
    std::vector<int> covered(256, 0);
    for (const std::string& text : *got) {
      const size_t slash = text.find('/');
      in_addr a{};
      ASSERT_EQ(inet_pton(AF_INET, text.substr(0, slash).c_str(), &a), 1) << text;
      // The last octet is enough as an index, since the base is a single /24.
      const uint32_t start = ntohl(a.s_addr) & 0xff;
      const uint32_t size = 1u << (32 - std::stoi(text.substr(slash + 1)));
      for (uint32_t x = start; x < start + size; ++x) ++covered[x];
    }
    // A count of 2 would mean overlapping blocks, which a plain covered flag could not show.
    for (int x = 0; x < 256; ++x) ASSERT_EQ(covered[x], kept[x] ? 1 : 0) << "round " << round << " address " << x;
  }
}

}  // namespace
}  // namespace velora::mobilepolicy
