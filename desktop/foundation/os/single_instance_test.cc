#include "desktop/foundation/os/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velora {
namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A real second process that takes the guard on `lock_path` and holds it until killed
// or until its command pipe closes.
class OwnerProcess {
 public:
  explicit OwnerProcess(const std::string& lock_path) {
    int report[2], command[2];
    if (::pipe(report) != 0 || ::pipe(command) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(command[1]);
      SingleInstance guard(lock_path);
      char ok = guard.acquireSingleInstance().ok() ? 'y' : 'n';
      (void)!::write(report[1], &ok, 1);
      char ignored;
      (void)!::read(command[0], &ignored, 1);
      guard.cleanupLockFile();
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(command[0]);
    command_fd_ = command[1];
    char ok = 'n';
    acquired_ = ::read(report[0], &ok, 1) == 1 && ok == 'y';
    ::close(report[0]);
  }
  ~OwnerProcess() {
    if (command_fd_ >= 0) ::close(command_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool acquired() const { return acquired_; }
  pid_t pid() const { return pid_; }
  void Crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int command_fd_ = -1;
  bool acquired_ = false;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/ProgramData/Corvel";
    lock_ = dir_ + "/corvel.lock";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Marker() const { return dir_ + "/startup-recovery-required.json"; }
  void WriteLock(const std::string& text) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(lock_) << text;
  }

  std::string root_, dir_, lock_;
};

TEST_F(SingleInstanceTest, ASecondInstanceIsRefused) {
  OwnerProcess owner(lock_);
  ASSERT_TRUE(owner.acquired());
  EXPECT_EQ(Contents(lock_), std::to_string(owner.pid()));

  SingleInstance second(lock_);
  Result<bool> taken = second.acquireSingleInstance();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), errInstanceAlreadyRunning);
  EXPECT_TRUE(second.isProcessRunning());
  EXPECT_FALSE(fs::exists(Marker()));
}

TEST_F(SingleInstanceTest, AKilledOwnersLockIsRecoveredAndMarksRecovery) {
  OwnerProcess owner(lock_);
  ASSERT_TRUE(owner.acquired());
  owner.Crash();
  ASSERT_TRUE(fs::exists(lock_));

  SingleInstance next(lock_);
  Result<bool> taken = next.acquireSingleInstance();
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_TRUE(*taken) << "a stale lock was replaced";
  EXPECT_EQ(Contents(lock_), std::to_string(::getpid()));
  EXPECT_EQ(Contents(Marker()), R"({"required":true})");
  EXPECT_EQ(fs::status(lock_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  next.cleanupLockFile();
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(fs::exists(Marker())) << "the marker stays until a recovery completes";
  // The guard is free again.
  SingleInstance again(lock_);
  Result<bool> retaken = again.acquireSingleInstance();
  ASSERT_TRUE(retaken.ok());
  EXPECT_FALSE(*retaken);
  again.cleanupLockFile();
}

TEST_F(SingleInstanceTest, LockFileContentDecidesBetweenRunningAndStale) {
  struct Case {
    std::string content;
    bool refused;
  };
  const Case cases[] = {
      {"1", true},                     // a running process that is not ours
      {" 1\nrest", true},              // only the first field counts
      {std::to_string(::getpid()), true},
      {"abc", false},                  // letters: stale
      {"", false},
      {"0", false},
      {"-5", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteLock(c.content);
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
      guard.cleanupLockFile();
    }
  }
}

TEST_F(SingleInstanceTest, OSGuardIsHeldOncePerProcessAndReleasedByCleanup) {
  SingleInstance guard(lock_);
  ASSERT_TRUE(guard.acquireOSInstanceGuard().ok());
  EXPECT_EQ(guard.acquireOSInstanceGuard(), errInstanceAlreadyRunning);
  SingleInstance other(lock_);
  EXPECT_EQ(other.acquireOSInstanceGuard(), errInstanceAlreadyRunning);

  // A guard that did not create the lock file leaves it alone but releases the OS lock.
  WriteLock("1");
  guard.cleanupLockFile();
  EXPECT_EQ(Contents(lock_), "1");
  EXPECT_TRUE(other.acquireOSInstanceGuard().ok());
  other.releaseOSInstanceGuard();
}

TEST_F(SingleInstanceTest, FolderThatCannotBeCreatedFails) {
  fs::create_directories(root_);
  std::ofstream(root_ + "/file") << "x";
  SingleInstance guard(root_ + "/file/sub/corvel.lock");
  Result<bool> taken = guard.acquireSingleInstance();
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find("Not a directory"), std::string::npos) << taken.error().message();
}

TEST(ProcessIDIsRunning, TellsLiveFromGone) {
  EXPECT_FALSE(processIDIsRunning(0));
  EXPECT_FALSE(processIDIsRunning(-1));
  EXPECT_TRUE(processIDIsRunning(::getpid()));
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(processIDIsRunning(child));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Wait for the exit without reaping: a zombie is not running.
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(processIDIsRunning(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processIDIsRunning(child));
}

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

  ASSERT_TRUE(runStartupRecoveryIfNeeded(guard, &client).ok());
  EXPECT_EQ(client.prepared, 1);
  EXPECT_EQ(client.recoveries, 0);

  client.prepare_error = Error::New("managers failed");
  EXPECT_EQ(runStartupRecoveryIfNeeded(guard, &client), client.prepare_error);
  client.prepare_error = Error();

  client.evidence = true;
  client.recover_error = Error::New("route delete failed");
  Error err = runStartupRecoveryIfNeeded(guard, &client);
  EXPECT_EQ(err.message(), "startup network recovery failed; connection blocked: route delete failed");
  EXPECT_TRUE(err.Is(client.recover_error));
  EXPECT_TRUE(client.marker_during_recovery);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(guard.recoveryPending());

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
  EXPECT_EQ(client.recoveries, 2);
}

}  // namespace
}  // namespace velora
