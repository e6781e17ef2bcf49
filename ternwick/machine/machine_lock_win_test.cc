// The exit's machine lock on Windows: the global named mutex, held by a thread of the
// lease. Under test it runs in the test's own Wine prefix (or on a machine without a
// running exit).
#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/machine_lock.h"

namespace velora::ternwick::machine {
namespace {

TEST(WindowsMachineLockTest, OneLeaseAtATimeInTheSameProcessAndFreeAgainAfterClose) {
  LockProvider provider;
  auto first = provider.Acquire(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The mutex is held by the first lease's own thread, so this process's next attempt
  // is refused like any other program's.
  auto second = provider.Acquire(Context::Background());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(exitcodes::kAlreadyRunning)) << second.error().message();
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close());

  auto again = provider.Acquire(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error().message();
  again->reset();  // the destructor releases it too
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(provider.Acquire(cancelled).error().Is(kErrCanceled));
  EXPECT_TRUE(provider.Acquire(Context::Background()).ok());
}

}  // namespace
}  // namespace velora::ternwick::machine
