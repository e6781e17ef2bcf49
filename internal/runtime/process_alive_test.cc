// Whether a process id names a running process, against this process and a child.
#include "internal/runtime/process_alive.h"

#include <gtest/gtest.h>

#include "testsupport/child_process.h"

namespace velora {
namespace {

TEST(ProcessRunningTest, ThisProcessAndALiveChildRunAndAReapedChildDoesNot) {
  EXPECT_TRUE(ProcessRunning(static_cast<uint64_t>(testsupport::CurrentProcessId())));

  testsupport::WaitingChild child;
  ASSERT_TRUE(child.ok());
  const auto pid = static_cast<uint64_t>(child.pid());
  EXPECT_TRUE(ProcessRunning(pid));
  child.KillAndKeep();
  child.Reap();
  EXPECT_FALSE(ProcessRunning(pid));
}

TEST(ProcessRunningTest, IdsNoProcessCanHaveAreNotRunning) {
  for (uint64_t pid : {uint64_t{0}, uint64_t{1} << 32, ~uint64_t{0}}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(ProcessRunning(pid));
  }
}

}  // namespace
}  // namespace velora
