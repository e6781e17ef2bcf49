/*
 * Checks the limit per sender on a small table, then compares a larger one with a std::map through
 * random adds and removes. Both tests build their keys with Sender, from the last address byte and
 * a port.
 */
#include "desktop/dns/sender_counts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace velora {
namespace {

SenderKey Sender(uint8_t last, uint16_t port) {
  SenderKey key;
  key.address[15] = last;
  key.port = port;
  return key;
}

TEST(SenderCountsTest, LimitsEachSenderAlone) {
  SenderCounts counts(8);
  EXPECT_TRUE(counts.TryAdd(Sender(1, 53), 2));
  EXPECT_TRUE(counts.TryAdd(Sender(1, 53), 2));
  EXPECT_FALSE(counts.TryAdd(Sender(1, 53), 2));
  // Another port, another sender.
  EXPECT_TRUE(counts.TryAdd(Sender(1, 54), 2));
  counts.Remove(Sender(1, 53));
  EXPECT_EQ(counts.Held(Sender(1, 53)), 1u);
  EXPECT_TRUE(counts.TryAdd(Sender(1, 53), 2));
}

// Random adds and removes at full load against a plain map: entries moved back on
// removal are still found.
TEST(SenderCountsTest, MatchesAMapUnderChurn) {
  constexpr size_t kSlots = 64;
  SenderCounts counts(kSlots);
  std::map<std::pair<uint8_t, uint16_t>, size_t> model;
  std::vector<std::pair<uint8_t, uint16_t>> held;
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    if (held.size() < kSlots && random() % 2 == 0) {
      // 40 address bytes and 3 ports make 120 possible senders for 64 slots, kept in a table of
      // 128 entries.
      const std::pair<uint8_t, uint16_t> s{static_cast<uint8_t>(random() % 40), static_cast<uint16_t>(random() % 3)};
      const bool added = counts.TryAdd(Sender(s.first, s.second), 3);
      // model[s] creates a zero count for a new sender, so the loop below also checks senders that
      // hold nothing.
      ASSERT_EQ(added, model[s] < 3);
      if (added) {
        ++model[s];
        held.push_back(s);
      }
    } else if (!held.empty()) {
      const size_t at = random() % held.size();
      counts.Remove(Sender(held[at].first, held[at].second));
      --model[held[at]];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (const auto& [s, n] : model) ASSERT_EQ(counts.Held(Sender(s.first, s.second)), n);
  }
}

}  // namespace
}  // namespace velora
