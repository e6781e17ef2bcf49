// The guard between real processes and the Linux lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/foundation/os/single_instance_test_util.h"

namespace velora::single_instance_test {
namespace {

// A real second process that takes the guard on `lock_path` and holds it until killed
// or until its command pipe closes.
class OwnerProcess {
 public:
  // Forks a child that takes the guard and reports 'y' or 'n' through one pipe, then blocks on the
  // other. The constructor returns after the report, so the lock file is in place when acquired()
  // is true.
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
      // No byte is ever sent: the read ends when the parent closes its write end. The child closed
      // its own copy of that end above, or it would wait forever.
      char ignored;
      (void)!::read(command[0], &ignored, 1);
      guard.cleanupLockFile();
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(command[0]);
    command_fd_ = command[1];
    char ok = 'n';
    // If the child dies before reporting, the read returns 0 and acquired_ stays false.
    acquired_ = ::read(report[0], &ok, 1) == 1 && ok == 'y';
    ::close(report[0]);
  }
  ~OwnerProcess() {
    // Closing the pipe lets the child clean up and exit; waiting first would block forever.
    if (command_fd_ >= 0) ::close(command_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool acquired() const { return acquired_; }
  pid_t pid() const { return pid_; }
  void Crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor from waiting for a child that is already reaped.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int command_fd_ = -1;
  bool acquired_ = false;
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
  // A live owner is no sign of a crash, so the refusal must not ask for recovery.
  EXPECT_FALSE(fs::exists(Marker()));
}

TEST_F(SingleInstanceTest, AKilledOwnersLockIsRecoveredAndMarksRecovery) {
  OwnerProcess owner(lock_);
  ASSERT_TRUE(owner.acquired());
  owner.Crash();
  // SIGKILL gives the child no chance to clean up, so its file stays behind.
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
  // False although the marker still exists: staleness comes from the lock file alone, and cleanup
  // removed that.
  EXPECT_FALSE(*retaken);
  again.cleanupLockFile();
}

TEST_F(SingleInstanceTest, FolderThatCannotBeCreatedFails) {
  fs::create_directories(root_);
  // A regular file stands where a folder is needed, so creating "sub" below it fails.
  std::ofstream(root_ + "/file") << "x";
  SingleInstance guard(root_ + "/file/sub/corvel.lock");
  Result<bool> taken = guard.acquireSingleInstance();
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find("Not a directory"), std::string::npos) << taken.error().message();
}

}  // namespace
}  // namespace velora::single_instance_test
