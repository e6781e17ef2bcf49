// The rtnetlink backend and the journal over it, in a network namespace of the test's
// own, with the journal's timing points used as kill points of a child process.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/format.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using testsupport::NetNs;

// Builds a namespace with two devices, a backend whose sockets live in it and a journal in a
// temporary directory. Tests change routes through the backend or journal and check the outcome
// with the ip tool, so the kernel's table is the judge and not the backend alone.
class LinuxRouteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = NetNs::Create("vroutes");
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    // Two veth pairs inside the namespace; routes go on dev0 and dev1.
    for (const auto& [dev, addr] : {std::pair{"dev0", "10.50.0.1/24"}, std::pair{"dev1", "10.51.0.1/24"}}) {
      const std::string peer = std::string(dev) + "p";
      ASSERT_TRUE(ns_->Exec({"ip", "link", "add", dev, "type", "veth", "peer", "name", peer}).ok());
      // A veth end has a carrier only while its peer is up, so both ends are brought up before
      // routes go on dev0 or dev1.
      ASSERT_TRUE(ns_->Exec({"ip", "link", "set", peer, "up"}).ok());
      ASSERT_TRUE(ns_->Exec({"ip", "link", "set", dev, "up"}).ok());
      ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", addr, "dev", dev}).ok());
    }
    index0_ = IfIndex("dev0");
    index1_ = IfIndex("dev1");
    ASSERT_GT(index0_, 0);
    NativeRouteBackendOptions options;
    options.before_delete = [this](const windowsOwnedRoute& r) {
      // The backend keeps a copy of the options, but this lambda looks at before_delete_ on each
      // call, so a test can set its hook after the backend exists.
      if (before_delete_) before_delete_(r);
    };
    Error created;
    // The sockets stay in the namespace they were opened in. Creating the backend inside lets the
    // test thread use it later without entering the namespace itself.
    ASSERT_TRUE(ns_->RunInside([&] {
                     auto b = NewNativeRouteBackend(options);
                     if (!b.ok()) created = b.error();
                     else backend_ = std::move(*b);
                   }).ok());
    ASSERT_TRUE(created.ok()) << created.message();
    journal_.path = dir_.File(kWindowsRouteJournalFile);
    // The journal only borrows the backend. backend_ is declared before journal_, so it is
    // destroyed after it.
    journal_.backend = backend_.get();
  }

  int IfIndex(const std::string& dev) {
    std::string out;
    // Returns -1 when the device can't be read, which the check in SetUp refuses for dev0.
    if (!ns_->Exec({"cat", "/sys/class/net/" + dev + "/ifindex"}, &out).ok()) return -1;
    return std::atoi(out.c_str());
  }

  // The n-th owned on-link /24 on dev0: 10.60.<n>.0/24.
  windowsOwnedRoute Route(int n, int metric = 10) const {
    // The identity is formed as the backend forms it, so that the adapter check accepts the route.
    return {{"10.60." + std::to_string(n) + ".0", "255.255.255.0", "0.0.0.0", index0_, metric},
            AdapterIdentityGUID(index0_, "dev0"),
            "NetMgmt",
            "ActiveStore"};
  }
  std::vector<windowsRouteIntent> Intents(int count) const {
    std::vector<windowsRouteIntent> out;
    for (int i = 0; i < count; ++i) out.push_back({"exclude", Route(i), ""});
    return out;
  }

  std::string Table() {
    std::string out;
    EXPECT_TRUE(ns_->Exec({"ip", "-4", "route", "show", "table", "main"}, &out).ok());
    return out;
  }
  int OwnedRows() {
    auto rows = backend_->List();
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    int n = 0;
    // Only the backend's own protocol reads back as "NetMgmt", so routes added with the ip tool
    // aren't counted.
    for (const auto& r : rows.ok() ? *rows : std::vector<windowsOwnedRoute>{}) n += r.Protocol == "NetMgmt";
    return n;
  }
  // A foreign route on the prefix of Route(0), on dev1 with another metric.
  void AddForeign() {
    ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "10.60.0.0/24", "dev", "dev1", "metric", "300"}).ok());
  }
  bool ForeignPresent() {
    std::string out;
    return ns_->Exec({"ip", "route", "show", "10.60.0.0/24", "dev", "dev1", "metric", "300"}, &out).ok() &&
           !out.empty();
  }

  // Runs an apply in a child process inside the namespace; the child kills itself when
  // the journal reports `stage`.
  void ApplyKilledAt(const std::string& stage, const std::vector<windowsRouteIntent>& intents) {
    // The name is built before the fork, and the child enters the namespace through this path; the
    // parent stays in its own.
    const std::string nsPath = "/run/netns/" + ns_->name();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      // Each exit code names a step: 2 for the namespace, 3 for the backend, and 4 when the apply
      // returned without being killed at the stage.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
      // The child opens sockets of its own. Those inherited through the fork are shared with the
      // parent, and their replies would mix.
      auto backend = NewNativeRouteBackend();
      if (!backend.ok()) _exit(3);
      windowsRouteJournal child{journal_.path, backend->get(), [&](std::string_view s, Clock::time_point) {
                                  // SIGKILL can't be caught and runs no destructors, so the
                                  // journal file and the routes stay exactly as they are at this
                                  // stage.
                                  if (s == stage) raise(SIGKILL);
                                }};
      child.ApplyContext(Context::Background(), intents);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Anything but death by SIGKILL means that the stage wasn't reached, and the test that follows
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<windowsOwnedRouteBackend> backend_;
  std::function<void(const windowsOwnedRoute&)> before_delete_;
  windowsRouteJournal journal_;
  testing_routes::TempDir dir_;
  int index0_ = 0, index1_ = 0;
};

TEST_F(LinuxRouteBackendTest, ListAddDeleteAndIdentity) {
  AddForeign();
  auto* batch = dynamic_cast<windowsOwnedRouteBatchBackend*>(backend_.get());
  auto* boot = dynamic_cast<windowsOwnedRouteBootBackend*>(backend_.get());
  ASSERT_NE(batch, nullptr);
  ASSERT_NE(boot, nullptr);
  const windowsOwnedRoute r = Route(0);
  windowsOwnedRoute viaGateway = Route(1, 11);
  viaGateway.Spec.Gateway = "10.50.0.254";
  ASSERT_TRUE(backend_->Add(r).ok());
  ASSERT_TRUE(backend_->Add(viaGateway).ok());
  // The add is exclusive, so repeating it fails with the kernel's text for EEXIST instead of
  // passing silently.
  EXPECT_EQ(backend_->Add(r).message(), "create Windows route " + windowsOwnedRouteKey(r) + ": File exists");

  auto rows = backend_->List();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  const windowsRouteInventory index = windowsRouteInventoryIndex(*rows);
  EXPECT_TRUE(windowsOwnedRoutePresent(InventoryRowsFor(index, windowsOwnedRouteKey(r)), r).value());
  EXPECT_TRUE(windowsOwnedRoutePresent(InventoryRowsFor(index, windowsOwnedRouteKey(viaGateway)), viaGateway).value());
  bool sawForeign = false;
  for (const windowsOwnedRoute& row : *rows) {
    if (row.Spec.Destination == "10.60.0.0" && row.Spec.InterfaceIndex == index1_) {
      sawForeign = true;
      EXPECT_EQ(row.Protocol, "3") << "ip route adds with protocol boot";
      EXPECT_EQ(row.Spec.Metric, 300);
      EXPECT_EQ(row.InterfaceGUID, AdapterIdentityGUID(index1_, "dev1"));
      EXPECT_EQ(row.PolicyStore, "ActiveStore");
    }
  }
  EXPECT_TRUE(sawForeign);

  // Another adapter's identity on this index is refused before any change.
  windowsOwnedRoute wrongAdapter = Route(2);
  wrongAdapter.InterfaceGUID = AdapterIdentityGUID(index0_, "dev9");
  EXPECT_EQ(backend_->Add(wrongAdapter).message(), "Windows route adapter identity changed");
  // Both calls fail in the same check, but the text differs: the delete runner puts the route's
  // key in front, while the add returns the check's error as it is.
  EXPECT_EQ(backend_->Delete(wrongAdapter).message(), "delete Windows route " + windowsOwnedRouteKey(wrongAdapter) +
                                                          ": Windows route adapter identity changed");

  // Deleting another metric of the same prefix finds no such route and leaves r alone.
  EXPECT_TRUE(backend_->Delete(Route(0, 12)).ok());
  // The delete above succeeds because a missing route counts as gone; the count of 2 shows that
  // metric 12 did not match the row with metric 10.
  EXPECT_EQ(OwnedRows(), 2);
  EXPECT_TRUE(backend_->Delete(r).ok());
  EXPECT_TRUE(backend_->Delete(r).ok()) << "already gone counts as deleted";
  auto deleted = batch->DeleteBatch(Context::Background(), {viaGateway});
  EXPECT_TRUE(deleted.err.ok()) << deleted.err.message();
  EXPECT_EQ(deleted.routes, std::vector<windowsOwnedRoute>{viaGateway});
  EXPECT_EQ(OwnedRows(), 0);
  EXPECT_TRUE(ForeignPresent());

  auto id = boot->BootID(Context::Background());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->rfind("boot-guid:v1:", 0), 0u);
  // 13 characters of prefix and 36 of GUID text.
  EXPECT_EQ(id->size(), 49u);
}

TEST_F(LinuxRouteBackendTest, KilledAtThePendingWrite) {
  AddForeign();
  const std::string before = Table();
  // The pending entries are written before the first add, so a kill here leaves a journal with
  // three entries and an unchanged table.
  ApplyKilledAt(kStageJournalPending, Intents(3));
  auto state = journal_.load();
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_EQ(state->Entries.size(), 3u);
  EXPECT_EQ(state->Entries[0].Status, "pending");
  EXPECT_EQ(Table(), before) << "nothing was added";

  // Recovery finds none of the journaled routes and has only the journal to clear away.
  EXPECT_TRUE(journal_.RecoverContext(Context::Background()).ok());
  EXPECT_FALSE(std::filesystem::exists(journal_.path));
  EXPECT_EQ(Table(), before);
  EXPECT_TRUE(ForeignPresent());
}

TEST_F(LinuxRouteBackendTest, KilledAfterTheNativeAddProvesItsOwnRoutes) {
  // Rows of the own protocol, exactly as journaled on this boot, come from the killed
  // process's exclusive add: recovery removes them, and a new apply adopts them.
  AddForeign();
  const std::string before = Table();
  ApplyKilledAt(kStageNativeAdd, Intents(2));
  // The rows are in the kernel although the journal hasn't committed them, the state in which
  // ownership has to be proved.
  EXPECT_EQ(OwnedRows(), 2);
  Error err = journal_.RecoverContext(Context::Background());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(OwnedRows(), 0);
  EXPECT_FALSE(std::filesystem::exists(journal_.path));
  EXPECT_EQ(Table(), before);

  ApplyKilledAt(kStageNativeAdd, Intents(2));
  // Two of the three routes are left from the killed process and the third is new; all three must
  // end as "created".
  err = journal_.ApplyContext(Context::Background(), Intents(3));
  EXPECT_TRUE(err.ok()) << err.message();
  auto state = journal_.load();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->Entries.size(), 3u);
  for (const windowsRouteIntent& e : state->Entries) EXPECT_EQ(e.Status, "created");
  EXPECT_TRUE(journal_.RecoverContext(Context::Background()).ok());
  EXPECT_EQ(Table(), before);
  EXPECT_TRUE(ForeignPresent());
}

TEST_F(LinuxRouteBackendTest, KilledAtEveryStageOfEveryBatchLeavesNothingBehind) {
  // Four batches as a connection's set-up makes them; a kill at any stage of any batch,
  // then a new start (recovery, all four batches, disconnect) ends with the table as it
  // was and no journal.
  AddForeign();
  const std::string before = Table();
  const std::vector<std::vector<windowsRouteIntent>> batches = {
      {{"server", Route(0), ""}}, {{"exclude", Route(1), ""}, {"exclude", Route(2), ""}},
      {{"protection", Route(3), ""}}, {{"vpn", Route(4), ""}, {"vpn", Route(5), ""}}};
  // Four stages by four batches make 16 rounds in one namespace. Each round must end clean,
  // because the next one compares against the same table.
  for (const char* stage : {kStageJournalPending, kStageNativeAdd, kStageJournalCommit, kStageApplyVerify}) {
    for (size_t killed = 0; killed < batches.size(); ++killed) {
      SCOPED_TRACE(std::string(stage) + " of batch " + std::to_string(killed));
      // With killed = 2, batches 0 and 1 are applied first, so recovery meets finished entries
      // together with those of the interrupted batch.
      for (size_t b = 0; b < killed; ++b) ASSERT_TRUE(journal_.ApplyContext(Context::Background(), batches[b]).ok());
      ApplyKilledAt(stage, batches[killed]);
      Error err = journal_.RecoverContext(Context::Background());
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(OwnedRows(), 0);
      // Applying all batches again shows that recovery left nothing behind that would block a new
      // start.
      for (const auto& batch : batches) {
        err = journal_.ApplyContext(Context::Background(), batch);
        ASSERT_TRUE(err.ok()) << err.message();
      }
      ASSERT_TRUE(journal_.RecoverContext(Context::Background()).ok());
      EXPECT_EQ(Table(), before);
      EXPECT_FALSE(std::filesystem::exists(journal_.path));
    }
  }
  EXPECT_TRUE(ForeignPresent());
}

TEST_F(LinuxRouteBackendTest, SeventyRoutesRecoveredOnEightWorkers) {
  AddForeign();
  const std::string before = Table();
  ASSERT_TRUE(journal_.ApplyContext(Context::Background(), Intents(70)).ok());
  EXPECT_EQ(OwnedRows(), 70);
  EXPECT_TRUE(ForeignPresent());

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> workers;
  std::vector<std::string> deletedKeys;
  // Each worker's first deletion waits (bounded) until all eight have started.
  before_delete_ = [&](const windowsOwnedRoute& r) {
    // The hook runs on several workers at once, so the set and the list are changed under mu.
    std::unique_lock<std::mutex> lock(mu);
    workers.insert(std::this_thread::get_id());
    deletedKeys.push_back(windowsOwnedRouteKey(r));
    cv.notify_all();
    // Without the wait, a few fast workers could take all 70 routes and the count of eight would
    // depend on luck. The ten-second bound turns a missing worker into a failed check instead of a
    // hang.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return workers.size() >= 8; });
  };
  Error err = journal_.RecoverContext(Context::Background());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(workers.size(), 8u);
  std::set<std::string> expected;
  for (int i = 0; i < 70; ++i) expected.insert(windowsOwnedRouteKey(Route(i)));
  EXPECT_EQ(std::set<std::string>(deletedKeys.begin(), deletedKeys.end()), expected);
  // The set comparison shows that no route was missed, and the count of 70 that none was deleted
  // twice.
  EXPECT_EQ(deletedKeys.size(), 70u);
  EXPECT_EQ(OwnedRows(), 0);
  EXPECT_EQ(Table(), before);
  EXPECT_FALSE(std::filesystem::exists(journal_.path));
  EXPECT_TRUE(ForeignPresent());
}

TEST_F(LinuxRouteBackendTest, ForeignRouteOnTheOwnedKeyIsNeverRemoved) {
  ASSERT_TRUE(journal_.ApplyContext(Context::Background(), Intents(1)).ok());
  // Someone adds the same prefix on the same device with another metric.
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "10.60.0.0/24", "dev", "dev0", "metric", "300"}).ok());
  Error err = journal_.RecoverContext(Context::Background());
  // The key doesn't include the metric, so the rows with metrics 10 and 300 share it. Recovery
  // then refuses to choose and keeps both.
  EXPECT_EQ(err.message().rfind("owned Windows route changed; preserving it: ", 0), 0u) << err.message();
  // The foreign route reads back with another protocol, so the one row counted is the journal's
  // own.
  EXPECT_EQ(OwnedRows(), 1);
  std::string out;
  ASSERT_TRUE(ns_->Exec({"ip", "route", "show", "10.60.0.0/24", "dev", "dev0", "metric", "300"}, &out).ok());
  EXPECT_FALSE(out.empty());
  // Once the user removed theirs, the owned route goes.
  ASSERT_TRUE(ns_->Exec({"ip", "route", "del", "10.60.0.0/24", "dev", "dev0", "metric", "300"}).ok());
  // This works only because the refused recovery kept its journal; without the entry nothing would
  // tell which row to remove.
  EXPECT_TRUE(journal_.RecoverContext(Context::Background()).ok());
  EXPECT_EQ(OwnedRows(), 0);
}

// Links that come and go while the backend lists make the kernel mark dumps interrupted.
// Every listing still ends cleanly (repeated, or refused as interrupted) and the pooled
// socket it used serves every later request.
TEST_F(LinuxRouteBackendTest, ListingsDuringLinkChurnLeaveTheSocketsUsable) {
  // Forty links (veth pairs) make a link dump span several reads, so a change can fall
  // between them.
  std::ofstream(dir_.File("links")) << [] {
    // Batch files let one ip process make all the changes, which come much closer together than
    // with one process per command.
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += Sprintf("link add stable%d type veth peer name stable%dp\n", i, i);
    return lines;
  }();
  std::ofstream(dir_.File("churn")) << [] {
    std::string lines;
    for (int i = 0; i < 150; ++i) lines += "link add churn0 type veth peer name churn1\nlink del churn0\n";
    return lines;
  }();
  ASSERT_TRUE(ns_->Exec({"ip", "-batch", dir_.File("links")}).ok());

  // Written by the churn thread and read by the loop below, hence atomic.
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    // The thread changes links while the test thread lists, and clears the flag when its file is
    // done, which ends the loop.
    EXPECT_TRUE(ns_->Exec({"ip", "-batch", dir_.File("churn")}).ok());
    churning = false;
  });
  int listed = 0;
  while (churning) {
    auto rows = backend_->List();
    if (rows.ok()) {
      ++listed;
    } else {
      // EXPECT rather than ASSERT, because returning before the join would destroy a running
      // thread object and end the process.
      EXPECT_TRUE(rows.error().Is(kErrDumpInterrupted)) << rows.error().message();
    }
  }
  churn.join();
  // At least one listing must have succeeded, or a backend that refuses each dump would pass.
  EXPECT_GT(listed, 0);

  const std::vector<windowsRouteIntent> intents = Intents(4);
  // The pool hands out the socket returned last, so this apply starts on the one that the listings
  // used. A leftover reply on it would disturb these requests.
  ASSERT_TRUE(journal_.ApplyContext(Context::Background(), intents).ok());
  EXPECT_EQ(OwnedRows(), 4);
  std::vector<windowsOwnedRoute> added;
  for (const windowsRouteIntent& intent : intents) added.push_back(intent.Route);
  auto* batch = dynamic_cast<windowsOwnedRouteBatchBackend*>(backend_.get());
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(batch->DeleteBatch(Context::Background(), added).err.ok());
  EXPECT_EQ(OwnedRows(), 0);
}

}  // namespace
}  // namespace velora
