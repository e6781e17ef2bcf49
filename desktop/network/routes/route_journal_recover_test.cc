#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

using testing_routes::HostRoute;
using testing_routes::kGuidA;
using testing_routes::Owned;

class RouteJournalRecoverTest : public ::testing::Test {
 protected:
  RouteJournalRecoverTest() {
    journal.path = dir.File(kWindowsRouteJournalFile);
    journal.backend = &fake;
  }
  // Journals `routes` as created (and puts them in the table).
  void Journal(const std::vector<windowsRouteIntent>& entries, bool inTable = true) {
    windowsRouteJournalState state;
    state.BootID = fake.boot_id;
    state.Entries = entries;
    ASSERT_TRUE(journal.save(state).ok());
    if (inTable) {
      for (const auto& e : entries) fake.table.push_back(e.Route);
    }
  }
  std::vector<windowsRouteIntent> Entries() {
    auto s = journal.load();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->Entries : std::vector<windowsRouteIntent>{};
  }

  testing_routes::TempDir dir;
  FakeRouteBackend fake;
  windowsRouteJournal journal;
};

std::vector<windowsRouteIntent> Created(int n, const std::string& kind = "exclude") {
  std::vector<windowsRouteIntent> out;
  for (int i = 0; i < n; ++i) out.push_back({kind, HostRoute(i), "created"});
  return out;
}

TEST_F(RouteJournalRecoverTest, EmptyJournal) {
  EXPECT_TRUE(journal.RecoverContext(Context::Background()).ok());
  EXPECT_FALSE(std::filesystem::exists(journal.path));
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"List", "BootID", "DeleteBatch 0", "List"}));
}

TEST_F(RouteJournalRecoverTest, RemovesOwnedRoutesAndNeverAForeignOne) {
  // A foreign route on the same prefix and interface with another metric and protocol.
  const windowsOwnedRoute foreign = Owned("10.9.0.1", "255.255.255.255", "0.0.0.0", 7, 77, kGuidA, "3");
  // A foreign route on the same prefix on another interface.
  const windowsOwnedRoute elsewhere = Owned("10.9.0.2", "255.255.255.255", "0.0.0.0", 8, 77, kGuidA, "3");
  Journal(Created(3));
  fake.table.push_back(foreign);
  fake.table.push_back(elsewhere);
  Error err = journal.RecoverContext(Context::Background());
  EXPECT_EQ(err.message(), "owned Windows route changed; preserving it: " + FormatPlusV(foreign.Spec));
  // Route 0 shares its key with the foreign row: both stay, and so does its entry.
  EXPECT_EQ(fake.table, (std::vector<windowsOwnedRoute>{HostRoute(0), foreign, elsewhere}));
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"exclude", HostRoute(0), "created"}}));
  // Once the foreign row is gone, the owned one is removed and the file deleted.
  fake.table.erase(fake.table.begin() + 1);
  ASSERT_TRUE(journal.RecoverContext(Context::Background()).ok());
  EXPECT_EQ(fake.table, std::vector<windowsOwnedRoute>{elsewhere});
  EXPECT_FALSE(std::filesystem::exists(journal.path));
}

TEST_F(RouteJournalRecoverTest, PerEntryDecisions) {
  windowsOwnedRoute changed = HostRoute(3);
  Journal({{"server", HostRoute(0), "created"},
           {"vpn", HostRoute(1), "created"},
           {"exclude", HostRoute(2), "pending"},
           {"exclude", changed, ""},
           {"protection", HostRoute(4), "pending"}});
  fake.table[3].Spec.Metric = 42;            // changed by someone else
  const windowsRouteSpec changedRow = fake.table[3].Spec;
  fake.table.erase(fake.table.begin() + 4);  // pending and absent
  Error err = journal.RecoverContext(Context::Background(), {"exclude", "protection", "vpn"});
  EXPECT_EQ(err.message(), "owned Windows route changed; preserving it: " + FormatPlusV(changedRow) + "\n" +
                               "pending Windows route ownership is ambiguous; preserving it: " +
                               windowsOwnedRouteKey(HostRoute(2)));
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"server", HostRoute(0), "created"},
                                                         {"exclude", HostRoute(2), "pending"},
                                                         {"exclude", changed, ""}}));
  ASSERT_EQ(fake.table.size(), 3u);  // server, pending, changed
  EXPECT_EQ(fake.table[0], HostRoute(0));
}

TEST_F(RouteJournalRecoverTest, PendingPresentRouteIsRemovedOnlyWhenProvenOrReleased) {
  const std::string ambiguous =
      "pending Windows route ownership is ambiguous; preserving it: " + windowsOwnedRouteKey(HostRoute(0));
  struct Case {
    const char* name;
    bool tagged;
    bool sameBoot;
    bool release;
    bool removed;
  };
  const Case cases[] = {
      {"untagged rows prove nothing", false, true, false, false},
      {"tagged rows of this boot", true, true, false, true},
      {"tagged rows, journal without a boot identity", true, false, false, false},
      {"untagged rows released by an explicit repair", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.table.clear();
    fake.tagged = c.tagged;
    Journal({{"exclude", HostRoute(0), "pending"}});
    if (!c.sameBoot) {
      // A journal without a boot identity cannot show that it was written on this boot.
      auto state = journal.load();
      state->BootID = "";
      ASSERT_TRUE(journal.save(*state).ok());
    }
    std::vector<windowsRouteIntent> shown;
    UnprovenRouteRelease release;
    if (c.release) release = [&](const windowsRouteIntent& e) { shown.push_back(e); };
    Error err = journal.RecoverContext(Context::Background(), {}, release);
    if (c.removed) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(fake.table.empty());
      EXPECT_FALSE(std::filesystem::exists(journal.path));
    } else {
      EXPECT_EQ(err.message(), ambiguous);
      EXPECT_TRUE(err.Is(kErrUnprovenRouteOwnership));
      EXPECT_EQ(fake.table, std::vector<windowsOwnedRoute>{HostRoute(0)});
      EXPECT_EQ(Entries().size(), 1u);
      ASSERT_TRUE(journal.save(windowsRouteJournalState{}).ok());
    }
    EXPECT_EQ(shown.size(), c.release ? 1u : 0u);
  }
  // A tagged row that differs from the journaled one (another metric) proves nothing.
  fake.table.clear();
  fake.tagged = true;
  Journal({{"exclude", HostRoute(0), "pending"}}, false);
  fake.table.push_back(HostRoute(0, 7, 6));
  EXPECT_EQ(journal.RecoverContext(Context::Background()).message(),
            "owned Windows route changed; preserving it: " + FormatPlusV(HostRoute(0, 7, 6).Spec));
  EXPECT_EQ(fake.table.size(), 1u);
}

TEST_F(RouteJournalRecoverTest, FailingThirdDeleteKeepsItsEntry) {
  Journal(Created(5));
  fake.fail_delete_at = 3;
  Error err = journal.RecoverContext(Context::Background());
  // Entries are walked last first, so the third delete is of route 2.
  EXPECT_EQ(err.message(), "delete Windows route " + windowsOwnedRouteKey(HostRoute(2)) + ": injected delete failure");
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"exclude", HostRoute(2), "created"}}));
  EXPECT_EQ(fake.table, std::vector<windowsOwnedRoute>{HostRoute(2)});
}

TEST_F(RouteJournalRecoverTest, StragglersOfSmallAndLargeBatches) {
  // 63 routes: no serial retry; a route still listed after the wait stays journaled.
  Journal(Created(63));
  fake.stubborn[windowsOwnedRouteKey(HostRoute(5))] = 1;
  Error err = journal.RecoverContext(Context::Background());
  EXPECT_EQ(err.message(), "Windows route remains after deletion");
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"exclude", HostRoute(5), "created"}}));
  EXPECT_EQ(fake.DeleteCount(), 63);

  // 64 routes: the straggler is deleted once more on its own and then proven gone.
  fake.table.clear();
  Journal(Created(64));
  fake.stubborn[windowsOwnedRouteKey(HostRoute(9))] = 1;
  ASSERT_TRUE(journal.RecoverContext(Context::Background()).ok());
  EXPECT_TRUE(fake.table.empty());
  EXPECT_FALSE(std::filesystem::exists(journal.path));
  const auto calls = fake.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeleteBatch 1"), calls.end());
}

TEST_F(RouteJournalRecoverTest, DeletionCheckPollsUntilTheRouteLeaves) {
  // Empty list: one listing, nothing returned.
  RouteBatchResult none = journal.verifyDeletedRoutes(Context::Background(), {}, kRouteDeleteCheckWait,
                                                      kRouteDeleteCheckPoll, nullptr, nullptr);
  EXPECT_TRUE(none.routes.empty());
  EXPECT_TRUE(none.err.ok());
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"List"});

  // A route that leaves the table on the fourth listing is proven gone within the wait.
  fake.table = {HostRoute(1), HostRoute(2)};
  int lists = 0;
  fake.on_list = [&](std::vector<windowsOwnedRoute>& table) {
    if (++lists == 4) table.erase(table.begin());
  };
  RouteBatchResult r = journal.verifyDeletedRoutes(Context::Background(), {HostRoute(1)}, kRouteDeleteCheckWait,
                                                   kRouteDeleteCheckPoll, nullptr, nullptr);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.routes, std::vector<windowsOwnedRoute>{HostRoute(1)});
  EXPECT_EQ(lists, 4);

  // A route present in a changed form fails at once, without waiting for the deadline.
  windowsOwnedRoute changed = HostRoute(2);
  changed.Spec.Metric = 99;
  fake.on_list = nullptr;
  fake.table = {changed};
  const size_t callsBefore = fake.Calls().size();
  r = journal.verifyDeletedRoutes(Context::Background(), {HostRoute(2)}, std::chrono::seconds(30),
                                  kRouteDeleteCheckPoll, nullptr, nullptr);
  EXPECT_EQ(fake.Calls().size(), callsBefore + 1) << "one listing, no polling";
  EXPECT_EQ(r.err.message(), "owned Windows route changed; preserving it: " + FormatPlusV(changed.Spec) +
                                 "\nWindows route remains after deletion");
  EXPECT_TRUE(r.routes.empty());
}

TEST_F(RouteJournalRecoverTest, BootChangeDuringDeletionPreservesOwnership) {
  Journal(Created(64));
  fake.stubborn[windowsOwnedRouteKey(HostRoute(9))] = 1;
  fake.next_boot_ids = {fake.boot_id, "boot-guid:v1:other"};
  Error err = journal.RecoverContext(Context::Background());
  EXPECT_EQ(err.message(), "Windows route boot identity changed during deletion; preserving ownership");
  EXPECT_EQ(Entries().size(), 64u) << "no deletion is proven, so every scheduled entry stays";
}

TEST_F(RouteJournalRecoverTest, UnfaithfulBackendReports) {
  Journal(Created(2));
  fake.report_extra_deleted = {HostRoute(40)};
  Error err = journal.RecoverContext(Context::Background());
  EXPECT_EQ(err.message(), "Windows route deletion reported an unrequested or ambiguous owned row");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(RouteJournalRecoverTest, JournalOfAnotherBoot) {
  windowsRouteJournalState old;
  old.BootID = "boot-guid:v1:old";
  old.Entries = Created(2);
  ASSERT_TRUE(journal.save(old).ok());
  fake.table = {Owned("10.9.0.2", "255.255.255.255", "10.1.1.1", 7, 3, kGuidA, "3")};
  EXPECT_EQ(journal.RecoverContext(Context::Background()).message(),
            "Windows route journal belongs to another boot; preserving matching routes");
  EXPECT_EQ(Entries().size(), 2u);
  fake.table.clear();
  EXPECT_TRUE(journal.RecoverContext(Context::Background()).ok());
  EXPECT_FALSE(std::filesystem::exists(journal.path));
}

TEST_F(RouteJournalRecoverTest, CancelledContextKeepsScheduledEntries) {
  Journal(Created(3));
  fake.table.erase(fake.table.begin());  // route 0 already gone
  Ctx ctx = Context::WithCancel(Context::Background());
  fake.on_delete_batch = [&] { ctx->Cancel(); };
  Error err = journal.RecoverContext(ctx);
  EXPECT_TRUE(err.Is(kErrCanceled));
  EXPECT_EQ(fake.DeleteCount(), 0);
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"exclude", HostRoute(1), "created"},
                                                         {"exclude", HostRoute(2), "created"}}));
}

TEST_F(RouteJournalRecoverTest, BackendWithoutBatchOperations) {
  PlainRouteBackend plain(&fake);
  journal.backend = &plain;
  Journal(Created(3));
  fake.fail_delete_at = 2;
  Error err = journal.RecoverContext(Context::Background());
  EXPECT_EQ(err.message(), "delete Windows route " + windowsOwnedRouteKey(HostRoute(1)) + ": injected delete failure");
  EXPECT_EQ(Entries(), (std::vector<windowsRouteIntent>{{"exclude", HostRoute(1), "created"}}));
  EXPECT_EQ(fake.table, std::vector<windowsOwnedRoute>{HostRoute(1)});
}

}  // namespace
}  // namespace velora
