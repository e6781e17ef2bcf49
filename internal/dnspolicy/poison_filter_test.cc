/*
 * Exercises the filter through its public calls, and mergeRanges directly. Expected counts build
 * on the 62 single addresses and 10 merged ranges that a new filter already holds. Tests that
 * compare log output clear the captured lines after construction, because the constructor writes
 * one itself.
 */
#include "internal/dnspolicy/poison_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dnspolicy/dnspolicy_test_util.h"
#include "internal/netaddr/ip_address.h"

namespace velora::dnspolicy {
namespace {

std::vector<uint8_t> Addr(const char* text) {
  auto a = netaddr::ParseIPAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  auto b = a->Bytes();
  return {b.begin(), b.end()};
}

using testing::CapturedLog;

TEST(PoisonFilter, BuiltinListsAndCounts) {
  CapturedLog log;
  PoisonFilter f(log.sink());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "PoisonFilter: loaded 62 builtin poison IPs + 10 suspicious ranges");
  // The singles come first in the pair. The ranges number 10, not 11, since the two highest
  // built-in ones touch and merge.
  EXPECT_EQ(f.Count(), std::make_pair(62, 10));

  struct Case {
    const char* address;
    bool poisoned;
  } cases[] = {
      {"8.7.198.45", true},         {"127.0.0.1", true},       {"100.64.0.1", true},
      {"10.1.2.3", false},          {"192.168.1.1", false},    {"172.16.0.1", false},
      {"255.255.255.255", true},    {"224.0.0.0", true},       {"223.255.255.255", false},
      {"::ffff:8.7.198.45", true},  {"::ffff:10.1.2.3", false}, {"2001:db8::1", false},
      {"0.0.0.0", true},            {"1.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(f.IsPoisoned(Addr(c.address)), c.poisoned) << c.address;
  // Three bytes are no address, even though they begin like the loopback range.
  EXPECT_FALSE(f.IsPoisoned(std::vector<uint8_t>{127, 0, 0}));
}

TEST(PoisonFilter, AddsUserEntries) {
  CapturedLog log;
  PoisonFilter f(log.sink());
  log.lines.clear();
  const int accepted = f.AddPoisonIPs(
      {"# comment", "", "1.2.3.4", "10.0.0.0/8", "2001:db8::/32", "2001:db8::5", "bad", "1.2.3.0/33"});
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"PoisonFilter: skip invalid IP: bad",
                                                 "PoisonFilter: skip invalid CIDR: 1.2.3.0/33"}));
  EXPECT_TRUE(f.IsPoisoned(Addr("1.2.3.4")));
  EXPECT_TRUE(f.IsPoisoned(Addr("10.200.0.1")));
  EXPECT_TRUE(f.IsPoisoned(Addr("2001:db8:1::1")));
  EXPECT_FALSE(f.IsPoisoned(Addr("2001:db9::1")));
  EXPECT_TRUE(f.IsPoisoned(Addr("2001:db8::5")));
  // 62 + 1 IPv4 + 1 IPv6 singles; 10 + 1 merged IPv4 ranges + 1 IPv6 prefix.
  EXPECT_EQ(f.Count(), std::make_pair(64, 12));
}

TEST(PoisonFilter, AdjacentUserRangesMerge) {
  PoisonFilter f;
  const auto before = f.Count();
  EXPECT_EQ(f.AddPoisonIPs({"10.0.0.0/8", "11.0.0.0/8"}), 2);
  EXPECT_EQ(f.Count().second, before.second + 1);
  EXPECT_TRUE(f.IsPoisoned(Addr("11.255.255.255")));
  EXPECT_FALSE(f.IsPoisoned(Addr("12.0.0.0")));
}

TEST(PoisonFilter, SingleInsideRangeCountsAsSingleAndRepeatsCountAgain) {
  PoisonFilter f;
  EXPECT_EQ(f.AddPoisonIPs({"10.0.0.0/8", "10.1.1.1", "10.1.1.1"}), 3);
  EXPECT_EQ(f.Count(), std::make_pair(63, 11));
}

TEST(PoisonFilter, SkipsWithoutLogLine) {
  CapturedLog log;
  PoisonFilter f(log.sink());
  log.lines.clear();
  // A zoned IPv6 address is neither a plain IPv6 single nor IPv4; a short mapped
  // prefix stands for no IPv4 range.
  EXPECT_EQ(f.AddPoisonIPs({"fe80::1%eth0", "::ffff:0.0.0.0/90"}), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(PoisonFilter, MappedEntriesAreIPv4) {
  PoisonFilter f;
  // Length 104 of the mapped form leaves 8 bits of IPv4 prefix, so the range ends at
  // 20.255.255.255.
  EXPECT_EQ(f.AddPoisonIPs({"::ffff:9.9.9.9", "::ffff:20.0.0.0/104"}), 2);
  EXPECT_TRUE(f.IsPoisoned(Addr("9.9.9.9")));
  EXPECT_TRUE(f.IsPoisoned(Addr("20.1.2.3")));
  EXPECT_TRUE(f.IsPoisoned(Addr("::ffff:20.1.2.3")));
  EXPECT_FALSE(f.IsPoisoned(Addr("21.0.0.0")));
}

TEST(PoisonFilter, ListHelpersKeepOrder) {
  PoisonFilter f;
  IPList list{Addr("1.1.1.1"), Addr("127.0.0.1"), Addr("8.8.8.8"), Addr("8.7.198.45")};
  EXPECT_TRUE(f.HasPoisonedIP(list));
  EXPECT_EQ(f.GetPoisonedIPs(list), (IPList{Addr("127.0.0.1"), Addr("8.7.198.45")}));
  EXPECT_EQ(f.FilterCleanIPs(list), (IPList{Addr("1.1.1.1"), Addr("8.8.8.8")}));
  EXPECT_FALSE(f.HasPoisonedIP({Addr("1.1.1.1")}));
}

TEST(MergeRanges, JoinsOverlappingAndAdjacentOnly) {
  // The input is unsorted on purpose. {20,30} and {25,40} overlap, {0,5} and {6,8} touch, and
  // {42,50} stays apart because 41 is not covered.
  auto merged = mergeRanges({{20, 30}, {0, 5}, {6, 8}, {25, 40}, {42, 50}, {0xFFFFFFF0u, 0xFFFFFFFFu}});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].start, 0u);
  EXPECT_EQ(merged[0].end, 8u);
  EXPECT_EQ(merged[1].start, 20u);
  EXPECT_EQ(merged[1].end, 40u);
  EXPECT_EQ(merged[2].start, 42u);
  EXPECT_EQ(merged[3].end, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velora::dnspolicy
