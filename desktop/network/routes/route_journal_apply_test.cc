/*
 * Runs ApplyContext against a fake backend and a real journal file in a temporary folder, then
 * compares the returned error, the stored entries, the fake's table and its call log. The
 * fixture's timing hook reads the file back at every reported stage, which lets tests check what a
 * crash at that point would leave behind. Several tests apply more than once on the same fixture,
 * so their steps depend on the table and journal left by the steps before. Call logs and add
 * counts also accumulate within a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

using testing_routes::HostRoute;
using testing_routes::kGuidA;
using testing_routes::kGuidB;
using testing_routes::Owned;

class RouteJournalApplyTest : public ::testing::Test {
 protected:
  RouteJournalApplyTest() {
    journal.path = dir.File(kWindowsRouteJournalFile);
    journal.backend = &fake;
    // The hook runs while ApplyContext holds the journal lock, so it reads through load() and must
    // not start another apply or recovery. A failed load still pushes an empty list, which keeps
    // snapshots[i] lined up with stages[i].
    journal.timing = [this](std::string_view stage, Clock::time_point) {
      stages.emplace_back(stage);
      auto state = journal.load();
      snapshots.push_back(state.ok() ? state->Entries : std::vector<windowsRouteIntent>{});
    };
  }
  // A load error is recorded as a test failure and an empty state is returned, so callers do not
  // dereference a failed result.
  windowsRouteJournalState Load() {
    auto s = journal.load();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : windowsRouteJournalState{};
  }
  bool FileExists() const { return std::filesystem::exists(journal.path); }

  testing_routes::TempDir dir;
  FakeRouteBackend fake;
  windowsRouteJournal journal;
  std::vector<std::string> stages;
  std::vector<std::vector<windowsRouteIntent>> snapshots;
};

// The status is deliberately a value that no test expects in the journal, so an apply that kept
// the caller's status would fail the comparisons.
std::vector<windowsRouteIntent> Intents(const std::string& kind, const std::vector<windowsOwnedRoute>& routes) {
  std::vector<windowsRouteIntent> out;
  for (const auto& r : routes) out.push_back({kind, r, "ignored"});
  return out;
}

// Follows one successful batch through all five stages, then repeats it to show that a second
// apply has no effect.
TEST_F(RouteJournalApplyTest, JournalsPendingThenCreatedAndVerifies) {
  const auto routes = std::vector<windowsOwnedRoute>{HostRoute(1), HostRoute(2)};
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("exclude", routes)).ok());
  EXPECT_EQ(stages, (std::vector<std::string>{kStageApplyPreflight, kStageJournalPending, kStageNativeAdd,
                                              kStageJournalCommit, kStageApplyVerify}));
  // At the pending stage the file holds both routes as pending and nothing is added.
  ASSERT_EQ(snapshots[1].size(), 2u);
  // Indexes follow the stage order: 0 is preflight, 1 the pending write, 2 the native add, 3 the
  // commit and 4 the verification.
  EXPECT_EQ(snapshots[1][0].Status, "pending");
  EXPECT_EQ(snapshots[2][1].Status, "pending") << "still pending right after the native add";
  EXPECT_EQ(snapshots[3][0].Status, "created");
  // The first List and the BootID read belong to the preflight, and the last List is the
  // verification after the commit.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"List", "BootID", "AddBatch 2", "List"}));
  const auto state = Load();
  EXPECT_EQ(state.BootID, fake.boot_id);
  ASSERT_EQ(state.Entries.size(), 2u);
  EXPECT_EQ(state.Entries[1], (windowsRouteIntent{"exclude", routes[1], "created"}));
  EXPECT_EQ(fake.table, routes);

  // The same intents again: nothing added, the journal not written.
  stages.clear();
  // Both routes are now journaled as created and present, so ApplyContext should return before its
  // first save. The unchanged write time proves that, and the add count stays at the two from the
  // first run.
  const auto before = std::filesystem::last_write_time(journal.path);
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("exclude", routes)).ok());
  EXPECT_EQ(stages, std::vector<std::string>{kStageApplyPreflight});
  EXPECT_EQ(std::filesystem::last_write_time(journal.path), before);
  EXPECT_EQ(fake.AddCount(), 2);
}

// The backend stops at the third of five routes. The two before it must stay journaled, while the
// failed one and the two after it lose their pending entries.
TEST_F(RouteJournalApplyTest, FailingThirdAddKeepsOnlyTheCreated) {
  std::vector<windowsOwnedRoute> routes;
  for (int i = 0; i < 5; ++i) routes.push_back(HostRoute(i));
  fake.fail_add_at = 3;
  Error err = journal.ApplyContext(Context::Background(), Intents("server", routes));
  // An exact match also shows that the commit and the verification of the first two routes added
  // no error of their own.
  EXPECT_EQ(err.message(), "create Windows route " + windowsOwnedRouteKey(routes[2]) + ": injected add failure");
  const auto state = Load();
  ASSERT_EQ(state.Entries.size(), 2u);
  EXPECT_EQ(state.Entries[0].Route, routes[0]);
  EXPECT_EQ(state.Entries[1].Route, routes[1]);
  EXPECT_EQ(state.Entries[1].Status, "created");
}

// Each case must fail in preflight, which means the exact error, no journal file and no add.
TEST_F(RouteJournalApplyTest, PreflightRefusals) {
  const windowsOwnedRoute half = Owned("0.0.0.0", "128.0.0.0", "0.0.0.0", 9, 1);
  struct Case {
    std::string name;
    std::vector<windowsOwnedRoute> table;
    std::vector<windowsRouteIntent> intents;
    std::string error;
  } cases[] = {
      {"bad kind", {}, {{"tunnel", HostRoute(1), ""}}, "invalid Windows route intent kind \"tunnel\""},
      {"unsafe", {}, {{"exclude", Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 9, 1), ""}},
       "unsafe Windows owned route " + FormatPlusV(Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 9, 1))},
      {"batch conflict",
       {},
       {{"exclude", Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 9, 1), ""},
        {"exclude", Owned("10.0.0.0", "255.0.0.0", "10.0.0.1", 9, 1), ""}},
       "conflicting Windows route batch"},
      {"split default on another interface",
       {Owned("0.0.0.0", "128.0.0.0", "0.0.0.0", 4, 1, kGuidB)},
       {{"vpn", half, ""}},
       "another interface owns Windows split-default route 0.0.0.0/1"},
      {"pre-existing split default", {half}, {{"vpn", half, ""}},
       "Windows split-default route is pre-existing and unowned: 0.0.0.0/1|9"},
      {"other gateway",
       {Owned("10.0.0.0", "255.0.0.0", "10.0.0.254", 9, 1, kGuidA, "3")},
       {{"exclude", Owned("10.0.0.0", "255.0.0.0", "10.0.0.1", 9, 1), ""}},
       "Windows route conflicts with an existing route: {Destination:10.0.0.0 Netmask:255.0.0.0 "
       "Gateway:10.0.0.254 InterfaceIndex:9 Metric:1}"},
  };
  for (Case& c : cases) {
    // The table is replaced for each case, so rows from one case cannot cause the refusal in the
    // next.
    fake.table = c.table;
    Error err = journal.ApplyContext(Context::Background(), c.intents);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_FALSE(FileExists()) << c.name;
    EXPECT_EQ(fake.AddCount(), 0) << c.name;
  }

  // An existing unowned route with the same gateway or on-link, any metric: skipped.
  fake.table = {Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 9, 50, kGuidA, "3")};
  Error skipped = journal.ApplyContext(Context::Background(), {{"exclude", Owned("10.0.0.0", "255.0.0.0", "10.0.0.1", 9, 1), ""}});
  EXPECT_TRUE(skipped.ok()) << skipped.message();
  // The skipped route belongs to someone else. Journaling it would let a later recovery delete it.
  EXPECT_FALSE(FileExists());

  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // The log already holds the calls of the cases above, so the check compares sizes instead of
  // expecting an empty log.
  const size_t callsBefore = fake.Calls().size();
  EXPECT_TRUE(journal.ApplyContext(cancelled, Intents("exclude", {HostRoute(1)})).Is(kErrCanceled));
  EXPECT_EQ(fake.Calls().size(), callsBefore) << "nothing read";
}

// Takes one journaled route through a conflicting intent, outside removal, an unproven pending
// entry and a proven one. Each step starts from the state left by the previous one.
TEST_F(RouteJournalApplyTest, JournaledRoutes) {
  const windowsOwnedRoute route = HostRoute(1);
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("protection", {route})).ok());

  // Same key with another gateway: refused.
  windowsOwnedRoute other = route;
  // The gateway is not part of the route key, so this intent finds the journaled entry and then
  // fails the full comparison.
  other.Spec.Gateway = "10.9.0.254";
  EXPECT_EQ(journal.ApplyContext(Context::Background(), Intents("protection", {other})).message(),
            "conflicting Windows route intent");

  // Removed by someone else: re-added, keeping its recorded kind.
  fake.table.clear();
  // The intent says exclude on purpose: the entry was recorded as protection and must keep that
  // kind after the re-add.
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("exclude", {route})).ok());
  EXPECT_EQ(fake.table, std::vector<windowsOwnedRoute>{route});
  EXPECT_EQ(Load().Entries, (std::vector<windowsRouteIntent>{{"protection", route, "created"}}));

  // A present route whose entry is still pending is ambiguous.
  auto state = Load();
  // Recreates what a crash between the native add and the commit leaves: the route in the table
  // and its entry still pending.
  state.Entries[0].Status = "pending";
  ASSERT_TRUE(journal.save(state).ok());
  EXPECT_EQ(journal.ApplyContext(Context::Background(), Intents("protection", {route})).message(),
            "pending Windows route ownership is ambiguous; preserving it: " + windowsOwnedRouteKey(route));

  // A backend whose rows prove themselves: the pending route of this boot is adopted
  // as created, without another add.
  fake.tagged = true;
  // The count includes the earlier adds, so adoption is shown by it not changing.
  const int adds = fake.AddCount();
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("protection", {route})).ok());
  EXPECT_EQ(fake.AddCount(), adds);
  EXPECT_EQ(Load().Entries, (std::vector<windowsRouteIntent>{{"protection", route, "created"}}));
}

TEST_F(RouteJournalApplyTest, JournalOfAnotherBoot) {
  windowsRouteJournalState old;
  old.BootID = "boot-guid:v1:old";
  old.Entries.push_back({"exclude", HostRoute(1), "created"});
  ASSERT_TRUE(journal.save(old).ok());
  // A key of the old journal is present: refused, file untouched.
  fake.table = {Owned("10.9.0.2", "255.255.255.255", "10.0.0.1", 7, 99, kGuidB, "3")};
  // The intent is for a different route, and the present row differs from the old entry in GUID
  // and metric. The shared key alone is enough to refuse.
  EXPECT_EQ(journal.ApplyContext(Context::Background(), Intents("exclude", {HostRoute(5)})).message(),
            "Windows route journal belongs to another boot; preserving matching routes");
  EXPECT_EQ(Load().BootID, "boot-guid:v1:old");
  // All absent: the old entries are dropped and the current boot stamped.
  fake.table.clear();
  ASSERT_TRUE(journal.ApplyContext(Context::Background(), Intents("exclude", {HostRoute(5)})).ok());
  const auto state = Load();
  EXPECT_EQ(state.BootID, fake.boot_id);
  // The old entry for HostRoute(1) is gone, and only the route applied in this boot is recorded.
  EXPECT_EQ(state.Entries, (std::vector<windowsRouteIntent>{{"exclude", HostRoute(5), "created"}}));
}

// Covers the two ends of the write order: a failure before the first add, and a route missing
// after the commit.
TEST_F(RouteJournalApplyTest, FailedWritesAndUnverifiedRoutes) {
  // The journal's folder cannot be created: the pending write fails before any add.
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir.File("blocker")) << "x"; }
  // A regular file stands where the journal's parent folder should be, so the folder cannot be
  // created.
  journal.path = dir.File("blocker") + "/" + kWindowsRouteJournalFile;
  EXPECT_FALSE(journal.ApplyContext(Context::Background(), Intents("exclude", {HostRoute(1)})).ok());
  EXPECT_EQ(fake.AddCount(), 0);

  // A route that the backend reports created but that never shows in the table.
  journal.path = dir.File(kWindowsRouteJournalFile);
  fake.stubborn.clear();
  // Claims that every route was created without touching its own table, so the inherited List
  // shows none of them.
  class Vanishing : public FakeRouteBackend {
   public:
    RouteBatchResult AddBatch(const Ctx&, const std::vector<windowsOwnedRoute>& routes) override {
      return {routes, Error()};
    }
  } vanishing;
  journal.backend = &vanishing;
  Error err = journal.ApplyContext(Context::Background(), Intents("exclude", {HostRoute(1)}));
  EXPECT_EQ(err.message(), "Windows route write could not be verified: " + FormatPlusV(HostRoute(1).Spec));
  // The commit comes before the verification, so the entry stays and the route can still be
  // recovered.
  EXPECT_EQ(Load().Entries[0].Status, "created");
}

// The wrapper has no batch interface, so ApplyContext adds routes singly through AddEach and
// leaves the status empty.
TEST_F(RouteJournalApplyTest, BackendWithoutBatchOperations) {
  PlainRouteBackend plain(&fake);
  journal.backend = &plain;
  const auto routes = std::vector<windowsOwnedRoute>{HostRoute(1), HostRoute(2), HostRoute(3)};
  fake.fail_add_at = 3;
  Error err = journal.ApplyContext(Context::Background(), Intents("exclude", routes));
  // AddEach passes the backend's error on unchanged, whereas the batch path in the earlier test
  // puts the route key in front.
  EXPECT_EQ(err.message(), "injected add failure");
  // Entries are journaled without status; the failed one is dropped.
  ASSERT_EQ(snapshots[1].size(), 3u);
  EXPECT_EQ(snapshots[1][0].Status, "");
  const auto state = Load();
  // No boot identity is read on this path, as the call log below shows, so none is stamped.
  EXPECT_EQ(state.BootID, "");
  EXPECT_EQ(state.Entries, (std::vector<windowsRouteIntent>{{"exclude", routes[0], ""}, {"exclude", routes[1], ""}}));
  // The third add is attempted and fails, and the final List still runs to verify the first two.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"List", "Add " + windowsOwnedRouteKey(routes[0]),
                                                    "Add " + windowsOwnedRouteKey(routes[1]),
                                                    "Add " + windowsOwnedRouteKey(routes[2]), "List"}));
}

}  // namespace
}  // namespace velora
