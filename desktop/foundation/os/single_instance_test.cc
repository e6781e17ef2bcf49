/*
 * Checks the guard, the process test and start-up recovery without relying on one platform. The
 * lock tests write chosen text into the lock file and look at the result, the file and the
 * recovery marker. The recovery test drives runStartupRecoveryIfNeeded with a fake client whose
 * switches and counters carry over from one call to the next, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/foundation/os/single_instance_test_util.h"
#include "testsupport/child_process.h"

namespace velora::single_instance_test {
namespace {

// Runs each content through a full acquire. Refused cases must leave the file and marker state
// untouched, while stale ones must replace the file and write the marker. The number with 20
// digits exceeds the parser's limit of 18 and so counts as stale, not as a huge id.
TEST_F(SingleInstanceTest, LockFileContentDecidesBetweenRunningAndStale) {
  struct Case {
    std::string content;
    bool refused;
  };
  // Supplies an id that is alive but differs from this process's own.
  testsupport::WaitingChild other;
  ASSERT_TRUE(other.ok());
  const Case cases[] = {
      {std::to_string(other.pid()), true},              // a running process that is not ours
      {" " + std::to_string(other.pid()) + "\nrest", true},  // only the first field counts
      {std::to_string(testsupport::CurrentProcessId()), true},
      {"abc", false},                  // letters: stale
      {"", false},
      {"0", false},
      {"-5", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteLock(c.content);
    // A stale case leaves its marker behind, which would spoil the check of a later refused case.
    fs::remove(Marker());
    SingleInstance guard(lock_);
    Result<bool> taken = guard.acquireSingleInstance();
    if (c.refused) {
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error(), errInstanceAlreadyRunning);
      EXPECT_EQ(Contents(lock_), c.content);
      EXPECT_FALSE(fs::exists(Marker()));
      // A refusal releases the OS lock again.
      EXPECT_TRUE(guard.acquireOSInstanceGuard().ok());
      guard.releaseOSInstanceGuard();
    } else {
      ASSERT_TRUE(taken.ok()) << taken.error().message();
      EXPECT_TRUE(*taken);
      EXPECT_TRUE(fs::exists(Marker()));
      // Frees the OS lock and removes the new file before the next case.
      guard.cleanupLockFile();
    }
  }
}

TEST(ProcessIDIsRunning, TellsLiveFromGone) {
  EXPECT_FALSE(processIDIsRunning(0));
  EXPECT_FALSE(processIDIsRunning(-1));
  EXPECT_TRUE(processIDIsRunning(testsupport::CurrentProcessId()));
  testsupport::WaitingChild child;
  ASSERT_TRUE(child.ok());
  // Saved while the child lives, since the same id is checked again after it is killed and reaped.
  const int64_t pid = child.pid();
  EXPECT_TRUE(processIDIsRunning(pid));
  // Exited but not reaped (a zombie; on Windows a process whose handle is still open).
  child.KillAndKeep();
  EXPECT_FALSE(processIDIsRunning(pid));
  child.Reap();
  EXPECT_FALSE(processIDIsRunning(pid));
}

TEST_F(SingleInstanceTest, OSGuardIsHeldOncePerProcessAndReleasedByCleanup) {
  SingleInstance guard(lock_);
  ASSERT_TRUE(guard.acquireOSInstanceGuard().ok());
  // The same object is refused by its own stored handle; the second object below is refused by the
  // OS lock itself.
  EXPECT_EQ(guard.acquireOSInstanceGuard(), errInstanceAlreadyRunning);
  SingleInstance other(lock_);
  EXPECT_EQ(other.acquireOSInstanceGuard(), errInstanceAlreadyRunning);

  // A guard that did not create the lock file leaves it alone but releases the OS lock.
  WriteLock("1");
  // This guard took just the OS lock, so its created flag is false and the file must survive.
  guard.cleanupLockFile();
  EXPECT_EQ(Contents(lock_), "1");
  EXPECT_TRUE(other.acquireOSInstanceGuard().ok());
  other.releaseOSInstanceGuard();
}

// Client with settable answers that counts calls. It asks for recovery when told that one is
// pending or when `evidence` is set, and notes whether the marker existed while recovery ran.
class FakeRecoveryClient : public StartupRecoveryClient {
 public:
  bool hasConfig() const override { return config; }
  bool hasNetworkManager() const override { return network_manager; }
  Error prepareAdvancedManagers() override {
    ++prepared;
    return prepare_error;
  }
  bool ShouldRecoverBeforeConfigLoad(bool pending) override {
    seen_pending = pending;
    return pending || evidence;
  }
  Error recoverNetworkOnStartupAfterCrash() override {
    marker_during_recovery = fs::exists(marker);
    ++recoveries;
    return recover_error;
  }
  void logStartupRecoveryCompleted() override { ++logged; }

  std::string marker;
  bool config = true, network_manager = true, evidence = false;
  bool seen_pending = false, marker_during_recovery = false;
  Error prepare_error, recover_error;
  int prepared = 0, recoveries = 0, logged = 0;
};

TEST_F(SingleInstanceTest, StartupRecoveryRunsOnlyWhenAskedAndKeepsTheMarkerOnFailure) {
  SingleInstance guard(lock_);
  FakeRecoveryClient client;
  client.marker = Marker();
  EXPECT_TRUE(runStartupRecoveryIfNeeded(guard, nullptr).ok());

  // With nothing pending and no evidence the managers are still prepared, but no recovery runs.
  ASSERT_TRUE(runStartupRecoveryIfNeeded(guard, &client).ok());
  EXPECT_EQ(client.prepared, 1);
  EXPECT_EQ(client.recoveries, 0);

  client.prepare_error = Error::New("managers failed");
  // A preparation error comes back unwrapped and stops the call before recovery is considered.
  EXPECT_EQ(runStartupRecoveryIfNeeded(guard, &client), client.prepare_error);
  client.prepare_error = Error();

  client.evidence = true;
  client.recover_error = Error::New("route delete failed");
  Error err = runStartupRecoveryIfNeeded(guard, &client);
  EXPECT_EQ(err.message(), "startup network recovery failed; connection blocked: route delete failed");
  // The added text must not hide the cause: callers can still find the original error with Is.
  EXPECT_TRUE(err.Is(client.recover_error));
  EXPECT_TRUE(client.marker_during_recovery);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(guard.recoveryPending());

  // With the evidence off, the pending flag left by the failure is the one thing that can start
  // this recovery.
  client.evidence = false;
  client.recover_error = Error();
  ASSERT_TRUE(runStartupRecoveryIfNeeded(guard, &client).ok());
  EXPECT_TRUE(client.seen_pending) << "a failed recovery is retried at the next connect";
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(guard.recoveryPending());
  EXPECT_EQ(client.logged, 1);

  client.network_manager = false;
  client.evidence = true;
  ASSERT_TRUE(runStartupRecoveryIfNeeded(guard, &client).ok());
  // Still 2, one failed and one successful run: without a network manager even evidence starts
  // nothing.
  EXPECT_EQ(client.recoveries, 2);
}

}  // namespace
}  // namespace velora::single_instance_test
