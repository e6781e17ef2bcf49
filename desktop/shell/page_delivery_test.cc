/*
 * Drives PageDelivery through shows and hides and checks which result ids come out, in what order,
 * and how often the overflow is logged. Each result carries a small number as its id, so a batch
 * can be compared as a plain list of numbers.
 */
#include "desktop/shell/page_delivery.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

struct Lines {
  std::vector<std::string> lines;
  // The closure keeps a pointer to this object, so a Lines must be declared before the
  // PageDelivery that logs to it and must not be moved.
  std::function<void(const std::string&, const std::string&)> sink() {
    return [this](const std::string& level, const std::string& line) { lines.push_back(level + " " + line); };
  }
};

PageResult result(uint64_t id) { return PageResult{id, {true, std::to_string(id)}}; }

std::vector<uint64_t> ids(const std::vector<PageResult>& batch) {
  std::vector<uint64_t> out;
  for (const PageResult& r : batch) out.push_back(r.id);
  return out;
}

TEST(PageDeliveryTest, VisibleResultsGoAtOnceHiddenOnesWaitInOrder) {
  Lines log;
  PageDelivery delivery(log.sink());
  EXPECT_EQ(ids(delivery.Push(result(1))), std::vector<uint64_t>{1});
  EXPECT_TRUE(delivery.EventsAllowed());

  EXPECT_TRUE(delivery.SetVisible(false).empty());
  EXPECT_FALSE(delivery.EventsAllowed());
  for (uint64_t id : {2, 3, 4}) EXPECT_TRUE(delivery.Push(result(id)).empty());
  // Hiding again changes nothing; the show hands over the three in order, once.
  EXPECT_TRUE(delivery.SetVisible(false).empty());
  EXPECT_EQ(ids(delivery.SetVisible(true)), (std::vector<uint64_t>{2, 3, 4}));
  // A show without a hide before it is no change of visibility, so the batch is empty and the
  // three results are not handed over twice.
  EXPECT_TRUE(delivery.SetVisible(true).empty());
  EXPECT_TRUE(delivery.EventsAllowed());
  EXPECT_EQ(ids(delivery.Push(result(5))), std::vector<uint64_t>{5});
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(delivery.Dropped(), 0u);
}

TEST(PageDeliveryTest, FullQueueDropsTheOldestCountsAndLogsOncePerHiddenPeriod) {
  Lines log;
  PageDelivery delivery(log.sink());
  delivery.SetVisible(false);
  // 256 + 10 = 266 results: ids 1 to 10 are pushed out and 11 to 266 remain, which is what the
  // front and back checks below expect.
  const uint64_t total = kPageResultQueueLimit + 10;
  for (uint64_t id = 1; id <= total; ++id) delivery.Push(result(id));
  EXPECT_EQ(delivery.Dropped(), 10u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "warn Page results held while the window is hidden exceed 256; dropping the oldest");

  const std::vector<PageResult> batch = delivery.SetVisible(true);
  ASSERT_EQ(batch.size(), kPageResultQueueLimit);
  EXPECT_EQ(batch.front().id, 11u);
  EXPECT_EQ(batch.back().id, total);

  // A new hidden period logs its own first overflow.
  delivery.SetVisible(false);
  // 257 results overflow the emptied queue by one. The count runs on from the first period, 10 + 1
  // = 11, while the log flag was reset by the show and gives a second line.
  for (uint64_t id = 1; id <= kPageResultQueueLimit + 1; ++id) delivery.Push(result(id));
  EXPECT_EQ(delivery.Dropped(), 11u);
  EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
}  // namespace velora
