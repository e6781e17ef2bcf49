/*
 * Exercises the route record against an in-memory route system whose rows and recorded batches the
 * tests edit and inspect directly. The cases move from judging a single row, through finding gaps
 * and conflicts in a table, to repairing, batching and concurrent repair. Messages are compared in
 * full, so they also pin which prefix is reported first.
 */
#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/network/ipv6routes/fake_ipv6_route_system.h"
#include "desktop/network/ipv6routes/ipv6_route_targets.h"

namespace velora {
namespace {

std::shared_ptr<desktopIPv6Routes> Record(const std::shared_ptr<FakeRouteSystem>& system,
                                          std::set<std::string> prefixes = {"8000::/1", "::/1"}) {
  // The device, index 12 and metric 5 have to agree with the rows the fake builds by default, or
  // those rows would count as foreign.
  return std::make_shared<desktopIPv6Routes>("velora", "fdab:739c:8061::2", 12, std::move(prefixes), 5, system);
}

TEST(DesktopIPv6RoutesTest, OwnershipOfRows) {
  auto system = std::make_shared<FakeRouteSystem>();
  auto routes = Record(system);
  EXPECT_TRUE(routes->owns(FakeRouteSystem::Row("::/1")));
  // Each change breaks one field of a row that is otherwise owned, so every condition in owns is
  // shown to matter by itself.
  std::vector<std::function<void(ipv6OSRoute&)>> foreign = {
      [](auto& r) { r.IfIndex = 13; },           [](auto& r) { r.Table = "PersistentStore"; },
      [](auto& r) { r.Gateway = "fe80::1"; },    [](auto& r) { r.Protocol = "3"; },
      [](auto& r) { r.Metric = 6; },             [](auto& r) { r.Complex = true; },
      [](auto& r) { r.Prefix = "2001:db8::/32"; },
  };
  for (size_t i = 0; i < foreign.size(); ++i) {
    // A fresh row for each round keeps one change from hiding the effect of the next.
    ipv6OSRoute row = FakeRouteSystem::Row("::/1");
    foreign[i](row);
    EXPECT_FALSE(routes->owns(row)) << i;
  }
}

TEST(DesktopIPv6RoutesTest, MissingAndConflicts) {
  auto system = std::make_shared<FakeRouteSystem>();
  auto routes = Record(system);
  auto none = routes->missing(Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (std::vector<std::string>{"8000::/1", "::/1"}));

  system->rows = {FakeRouteSystem::Row("::/1"), FakeRouteSystem::Row("2001:db8::/32", 3, 1)};  // other prefixes ignored
  // The row for 2001:db8::/32 lies outside the record and is skipped before ownership is judged,
  // so it is neither a conflict nor cover for a gap.
  EXPECT_EQ(*routes->missing(Context::Background()), std::vector<std::string>{"8000::/1"});

  struct Case {
    const char* name;
    std::function<void(ipv6OSRoute&)> change;
  } conflicts[] = {
      {"persistent store", [](auto& r) { r.Table = "PersistentStore"; }},
      {"another metric", [](auto& r) { r.Metric = 9; }},
      {"another device", [](auto& r) { r.Device = "eth0"; }},
      {"another table", [](auto& r) { r.Table = "100"; }},
      {"another protocol", [](auto& r) { r.Protocol = "kernel"; }},
  };
  for (const Case& c : conflicts) {
    ipv6OSRoute row = FakeRouteSystem::Row("8000::/1");
    c.change(row);
    // The row for ::/1 stays valid, so the error can come only from the changed row on 8000::/1.
    system->rows = {FakeRouteSystem::Row("::/1"), row};
    auto got = routes->missing(Context::Background());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), "conflicting IPv6 tunnel route 8000::/1") << c.name;
  }
  // Both rows would pass owns; the repetition alone makes the conflict.
  system->rows = {FakeRouteSystem::Row("::/1"), FakeRouteSystem::Row("::/1")};
  EXPECT_EQ(routes->missing(Context::Background()).error().message(), "conflicting IPv6 tunnel route ::/1");
}

TEST(DesktopIPv6RoutesTest, VerifyRepairsOnlyWhatIsMissing) {
  auto system = std::make_shared<FakeRouteSystem>();
  auto routes = Record(system);
  ASSERT_TRUE(routes->add(Context::Background(), {"8000::/1", "::/1"}).ok());
  EXPECT_TRUE(routes->verify(Context::Background(), false).ok());

  // The first row is 8000::/1 because add received that prefix first.
  system->rows.erase(system->rows.begin());  // someone deleted 8000::/1
  EXPECT_EQ(routes->verify(Context::Background(), false).message(), "IPv6 tunnel route 8000::/1 is missing");
  system->batches.clear();
  ASSERT_TRUE(routes->verify(Context::Background(), true).ok());
  // The repair sends only the gap; adding ::/1 again would ask for a route that is already there.
  EXPECT_EQ(system->batches, (std::vector<std::vector<std::string>>{{"8000::/1"}}));

  system->rows.clear();
  system->fail_at = 2;  // the repair fails
  // The error from Add comes back as it is, before the table is listed again, so no missing-route
  // message replaces it.
  EXPECT_EQ(routes->verify(Context::Background(), true).message(), "New-NetRoute failed");
}

TEST(DesktopIPv6RoutesTest, AddsInBatchesOf64AndStopsAtAFailure) {
  auto prefixes = tunnelIPv6Prefixes({}, {"2001:db8::1"});
  ASSERT_TRUE(prefixes.ok());
  ASSERT_EQ(prefixes->size(), 128u);
  auto system = std::make_shared<FakeRouteSystem>();
  auto routes = Record(system, std::set<std::string>(prefixes->begin(), prefixes->end()));
  ASSERT_TRUE(routes->add(Context::Background(), *prefixes).ok());
  // With 128 prefixes and a batch size of 64, the loop starts at 0 and 64 and then ends.
  ASSERT_EQ(system->batches.size(), 2u);
  EXPECT_EQ(system->batches[0].size(), 64u);
  EXPECT_EQ(system->batches[0].front(), prefixes->front());
  EXPECT_TRUE(routes->verify(Context::Background(), false).ok());

  auto failing = std::make_shared<FakeRouteSystem>();
  failing->fail_at = 1;
  // This record holds just the two default prefixes, yet add accepts the longer list because it
  // does not compare its argument with the record. The first 64 fail and the second 64 are never
  // sent.
  EXPECT_EQ(Record(failing)->add(Context::Background(), *prefixes).message(), "New-NetRoute failed");
  EXPECT_EQ(failing->batches.size(), 1u);
  EXPECT_TRUE(Record(failing)->add(Context::Background(), {}).ok());
  EXPECT_EQ(failing->batches.size(), 1u);  // an empty list runs nothing
}

// The route monitor and the route check may verify one record at once: the record's lock
// runs them one after the other, so a missing route is put back exactly once.
TEST(DesktopIPv6RoutesTest, ConcurrentRepairsAddAMissingRouteOnce) {
  auto system = std::make_shared<FakeRouteSystem>();
  // One half is present and the other absent, so whichever thread gets the lock first has exactly
  // one route to add.
  system->rows = {FakeRouteSystem::Row("::/1")};
  auto routes = Record(system);
  std::vector<std::thread> checkers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&] {
      // An Error converts to true when it holds a failure. The counter is atomic because the four
      // threads may raise it together.
      if (routes->verify(Context::Background(), true)) ++failures;
    });
  }
  // The threads hold references to locals of this test, and the recorded batches are read without
  // a lock, so all must finish first.
  for (auto& t : checkers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(system->batches, (std::vector<std::vector<std::string>>{{"8000::/1"}}));
}

}  // namespace
}  // namespace velora
