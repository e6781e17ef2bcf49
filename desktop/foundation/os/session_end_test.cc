/*
 * Checks BoundedRestore without any window, using a promise to hold the restore open for as long
 * as a test needs.
 */
#include "desktop/foundation/os/session_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace velora {
namespace {

TEST(BoundedRestoreTest, WaitReturnsOnceTheRestoreHasFinishedAndRunsItOnce) {
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  BoundedRestore restore([&] {
    runs.fetch_add(1);
    released.wait();
  });
  // Still running: the wait gives up at its limit and a second start adds no run.
  EXPECT_FALSE(restore.Wait(std::chrono::milliseconds(20)));
  restore.Start();
  release.set_value();
  // The long limit is only a ceiling: Wait returns as soon as the restore is done.
  EXPECT_TRUE(restore.Wait(std::chrono::seconds(60)));
  // Once done, even a zero limit reports success.
  EXPECT_TRUE(restore.Wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(runs.load(), 1);
}

TEST(BoundedRestoreTest, TheRestoreOutlivesItsOwner) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  {
    // `released` is captured by value because the restore still runs after this block has ended.
    BoundedRestore restore([released, &finished] {
      released.wait();
      finished.set_value();
    });
    EXPECT_FALSE(restore.Wait(std::chrono::milliseconds(1)));
  }
  release.set_value();
  // Waiting here keeps `finished` alive until the detached thread has set it.
  finished.get_future().wait();
}

}  // namespace
}  // namespace velora
