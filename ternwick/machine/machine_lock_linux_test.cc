/*
 * Exercises the Linux lock within one process, against a forked holder that is killed, and with
 * folders that must be refused. Each test locks inside its own temporary folder, so a lock held at
 * the default path does not interfere.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/machine_lock.h"
#include "testsupport/temp_dir.h"

namespace velora::ternwick::machine {
namespace {

TEST(MachineLockTest, SecondAcquireWaitsForCloseInTheSameProcess) {
  testsupport::TempDir dir;
  LockProvider provider(dir / "lock");
  auto first = provider.Acquire(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = provider.Acquire(Context::Background());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(exitcodes::kAlreadyRunning));
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close());
  // The temporary lease dies at the end of this statement, which frees the lock for the attempts
  // below.
  EXPECT_TRUE(provider.Acquire(Context::Background()).ok());

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(provider.Acquire(cancelled).error().Is(kErrCanceled));
  EXPECT_TRUE(provider.Acquire(Context::Background()).ok());
}

TEST(MachineLockTest, AnotherProcessHoldsItUntilKilled) {
  testsupport::TempDir dir;
  LockProvider provider(dir / "lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = provider.Acquire(Context::Background());
    const char ok = lease.ok() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The child keeps its lease and must not return into the test runner; it stays here until it
    // is killed.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below sees end of file if the child dies early,
  // instead of blocking.
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  ASSERT_EQ(got, '1');
  auto busy = provider.Acquire(Context::Background());
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(exitcodes::kAlreadyRunning));
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the next Acquire does not race with
  // its exit.
  waitpid(child, &status, 0);
  EXPECT_TRUE(provider.Acquire(Context::Background()).ok());
}

TEST(MachineLockTest, UnsafeFolderIsRefused) {
  testsupport::TempDir dir;
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // The umask may have removed bits from mkdir's mode; chmod sets them regardless.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_TRUE(LockProvider(open).Acquire(Context::Background()).error().Is(exitcodes::kInternalFailure));
  const std::string link = dir / "link";
  // The target does not exist, yet mkdir on the link reports EEXIST, so it is the lstat check that
  // refuses it.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(LockProvider(link).Acquire(Context::Background()).error().Is(exitcodes::kInternalFailure));
}

}  // namespace
}  // namespace velora::ternwick::machine
