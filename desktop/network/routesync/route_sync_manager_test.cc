// RouteSyncManager's decisions over an in-memory route table (the real table is the
// namespace test's).
#include "desktop/network/routesync/route_sync_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/network/routesync/route_sync_test_util.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// Each call to Manager builds a separate manager over the same journal path and the same fake
// route table. Tests use this to stand in for a second process or for a restart after a crash,
// with the fixture keeping what would outlive the process.
class RouteSyncManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RouteSyncManager> Manager(const std::string& device = "device-1") {
    auto m = std::make_unique<RouteSyncManager>(RouteSyncConfig{true, "", journal_}, device);
    m->platform = "linux";
    m->runner = runner_;
    m->privileged = [] { return true; };
    m->interfaces = []() -> Result<std::vector<routeSyncInterface>> {
      return std::vector<routeSyncInterface>{{"tunA", 5, true, {"10.200.0.2/32"}}, {"eth0", 2, true, {"192.168.1.5/24"}}};
    };
    m->bootID = [](const Ctx&) -> Result<std::string> { return std::string("boot-1"); };
    return m;
  }
  static Ctx Fresh() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(5)); }

  testsupport::TempDir dir_;
  std::string journal_ = testsupport::PathUtf8(dir_.path() / "routes" / "d.json");
  std::shared_ptr<routesynctest::FakeIpRunner> runner_ = std::make_shared<routesynctest::FakeIpRunner>("tunA");
};

TEST_F(RouteSyncManagerTest, LifecycleRefusals) {
  // Stop without Start must succeed, since there is no state_ to clean up.
  auto never = Manager();
  EXPECT_TRUE(never->Stop().ok());
  EXPECT_EQ(Manager()->Apply(Fresh(), {"10.9.0.0/24"}).message(), "route session is not active");
  struct Case {
    const char* name;
    std::function<void(RouteSyncManager&)> edit;
    std::string device;
    std::string want;
  } cases[] = {
      {"platform", [](RouteSyncManager& m) { m.platform = "plan9"; }, "d", "unsupported route synchronization platform"},
      // Only the build's own route layer is compiled in.
      {"other platform", [](RouteSyncManager& m) { m.platform = m.platform == "linux" ? "windows" : "linux"; }, "d",
       "unsupported route synchronization platform"},
      {"device", [](RouteSyncManager&) {}, "a/b", "route synchronization requires a device identity"},
      {"privilege", [](RouteSyncManager& m) { m.privileged = [] { return false; }; }, "d",
       "route synchronization requires an elevated administrator or root identity"},
      {"adapter", [](RouteSyncManager&) {}, "d", "route session TUN does not own the negotiated VPN address"},
  };
  // Each case spoils one input and leaves the rest valid, so the message shows which check refused
  // it. The checks have a fixed order, and a case with two faults would report only the first.
  for (const Case& c : cases) {
    auto m = Manager(c.device);
    c.edit(*m);
    const std::string adapter = std::string(c.name) == "adapter" ? "tunB" : "tunA";
    EXPECT_EQ(m->Start(adapter, "10.200.0.2", {}).message(), c.want) << c.name;
  }
  // The leading zero makes the text non-canonical, and Start refuses it before looking at the
  // interfaces.
  EXPECT_EQ(Manager()->Start("tunA", "010.200.0.2", {}).message(),
            "route session requires an actual TUN and negotiated IPv4 address");
  // Built by hand because Manager always passes an absolute journal path. Privilege is granted so
  // that it cannot be the reason for the refusal.
  auto relative = std::make_unique<RouteSyncManager>(RouteSyncConfig{true, "", "routes/d.json"}, "d");
  relative->privileged = [] { return true; };
  relative->platform = "linux";
  EXPECT_EQ(relative->Start("tunA", "10.200.0.2", {}).message(), "route journal requires a canonical absolute path");

  // This manager stays active through the next checks, so its lock is what the second manager runs
  // into. The lock is tried before the journal is looked for, hence the message about use and not
  // about an existing journal.
  auto first = Manager();
  ASSERT_TRUE(first->Start("tunA", "10.200.0.2", {}).ok());
  EXPECT_EQ(first->Start("tunA", "10.200.0.2", {}).message(), "route manager requires a fresh inactive session");
  EXPECT_EQ(first->Recover().message(), "cannot recover an active route session");
  // A second manager on the same journal: the lock is held.
  EXPECT_NE(Manager()->Start("tunA", "10.200.0.2", {}).message().find("advanced state is in use"), std::string::npos);
  ASSERT_TRUE(first->Stop().ok());
  // A clean Stop removes the journal, which is what allows a later Start on the same path.
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(RouteSyncManagerTest, FailedAddUnwindsOnlyThisCall) {
  auto m = Manager();
  ASSERT_TRUE(m->Start("tunA", "10.200.0.2", {}).ok());
  ASSERT_TRUE(m->Apply(Fresh(), {"10.9.0.0/24"}).ok());
  // Makes the third prefix fail after the second was added, so the unwind has one real route to
  // delete and one entry that never became a route.
  runner_->Fail("add 10.11.0.0/16");
  Error err = m->Apply(Fresh(), {"10.9.0.0/24", "10.10.0.0/16", "10.11.0.0/16"});
  EXPECT_NE(err.message().find("exit status 2"), std::string::npos) << err.message();
  // 10.10 was added and unwound, 10.11 never reached the table and left the journal;
  // 10.9, created by an earlier call, stays.
  EXPECT_EQ(runner_->routes(), (std::set<std::string>{"10.9.0.0/24"}));
  EXPECT_EQ(m->state()->Routes, (std::map<std::string, std::string>{{"10.9.0.0/24", "created"}}));
  ASSERT_TRUE(m->Apply(Fresh(), {}).ok());  // withdraws everything, the pending entry included
  EXPECT_TRUE(m->state()->Routes.empty());
  // An empty list ends the grants but not the session, so the journal file stays until Stop.
  EXPECT_TRUE(std::filesystem::exists(journal_));
  ASSERT_TRUE(m->Stop().ok());
}

TEST_F(RouteSyncManagerTest, StaleFirstAndNothingAddedWhenAStaleRemovalFails) {
  auto m = Manager();
  ASSERT_TRUE(m->Start("tunA", "10.200.0.2", {}).ok());
  ASSERT_TRUE(m->Apply(Fresh(), {"10.9.0.0/24"}).ok());
  // The stale 10.9 cannot be deleted, and Apply returns before it tries 10.10, so the table must
  // still hold 10.9 alone.
  runner_->Fail("delete 10.9.0.0/24");
  EXPECT_FALSE(m->Apply(Fresh(), {"10.10.0.0/16"}).ok());
  EXPECT_EQ(runner_->routes(), (std::set<std::string>{"10.9.0.0/24"}));
  runner_->Touch("10.9.0.0/24");  // somebody else changed it
  // The changed row fails twice, and the two errors are joined by a newline. Preflight sees it as
  // a conflict, and the withdrawal that follows refuses to delete a row it cannot prove its own.
  EXPECT_EQ(m->Apply(Fresh(), {"10.9.0.0/24"}).message(),
            "route 10.9.0.0/24 conflicts with existing OS route 10.9.0.0/24 on tunA\n"
            "route 10.9.0.0/24 was changed by another owner; retaining it and its journal");
  EXPECT_EQ(runner_->routes(), (std::set<std::string>{"10.9.0.0/24"}));
}

TEST_F(RouteSyncManagerTest, EndedContextWithdrawsUnderAFreshLimit) {
  auto m = Manager();
  ASSERT_TRUE(m->Start("tunA", "10.200.0.2", {"192.0.2.1"}).ok());
  ASSERT_TRUE(m->Apply(Fresh(), {"10.9.0.0/24"}).ok());
  Ctx ended = Context::WithCancel(Context::Background());
  // The context has ended before the call, so Apply grants nothing and withdraws 10.9 under its
  // own 3 second limit; with the ended context, remove would return at once.
  ended->Cancel();
  Error err = m->Apply(ended, {"10.9.0.0/24"});
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  EXPECT_TRUE(runner_->routes().empty());
  // The prefix has host bits set below /24. The session is still active after the cancelled call,
  // which is why the list is examined at all.
  EXPECT_EQ(m->Apply(Fresh(), {"10.0.0.1/24"}).message(), "gateway requires canonical unicast CIDRs, got \"10.0.0.1/24\"");
  EXPECT_EQ(m->Apply(Fresh(), {"10.200.0.0/24", "192.168.0.0/16"}).message(),
            "route 192.168.0.0/16 overlaps local network 192.168.1.0/24 on eth0");
  ASSERT_TRUE(m->Stop().ok());
}

TEST_F(RouteSyncManagerTest, RecoverRefusesAnotherDevicesJournalAndDeletesAnEmptyOne) {
  auto m = Manager();
  ASSERT_TRUE(m->Start("tunA", "10.200.0.2", {}).ok());
  ASSERT_TRUE(m->Apply(Fresh(), {"10.9.0.0/24"}).ok());
  // A crash: the manager disappears without Stop (its lock goes with it).
  m.reset();
  // The refused recovery leaves the journal untouched, which the next Start confirms by finding
  // it.
  EXPECT_EQ(Manager("device-2")->Recover().message(), "route journal belongs to another device, platform, or path");
  EXPECT_EQ(Manager()->Start("tunA", "10.200.0.2", {}).message(),
            "route journal exists; recover it before starting a new session");
  // The right device reads the journal, removes 10.9 from the shared table and then deletes the
  // file.
  ASSERT_TRUE(Manager()->Recover().ok());
  EXPECT_TRUE(runner_->routes().empty());
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

// A kill in the middle of a journal write leaves "<journal>.tmp-<pid>-<n>"; the next start
// removes it, with or without a journal, and nothing else beside the journal.
TEST_F(RouteSyncManagerTest, RecoverRemovesUnfinishedJournalWrites) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(journal_).parent_path();
  // No process has this id: Linux ids stay below 2^22, Windows ids are multiples of 4.
  const std::string leftover = "d.json.tmp-4194309-4711";
  // The two rounds take different ways through Recover: with a journal it runs on to cleanup,
  // without one it returns right after the leftovers are removed.
  for (bool with_journal : {true, false}) {
    SCOPED_TRACE(with_journal ? "with a journal" : "without a journal");
    if (with_journal) {
      // Leaving this block destroys the manager without Stop, so the journal and its created route
      // remain as after a crash.
      auto m = Manager();
      ASSERT_TRUE(m->Start("tunA", "10.200.0.2", {}).ok());
      ASSERT_TRUE(m->Apply(Fresh(), {"10.9.0.0/24"}).ok());
    }
    fs::create_directories(folder);
    // Names close to the journal's own show that the removal goes by the exact temporary pattern
    // and not by the d.json prefix.
    for (const char* name : {"notes.txt", "d.json.bak"}) std::ofstream(folder / name) << "keep";
    std::ofstream(folder / leftover) << "{\"partial";
    Error recovered = Manager()->Recover();
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_FALSE(fs::exists(folder / leftover));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "d.json.bak"));
    EXPECT_FALSE(fs::exists(journal_));
  }
}

}  // namespace
}  // namespace velora
