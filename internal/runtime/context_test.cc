/*
 * Exercises contexts through their public calls: how an end spreads from parent to child, which
 * reason is kept, when callbacks run, and how extreme durations saturate. Several tests use a
 * second thread or the deadline timer, and they are built to give the same result whichever side
 * gets there first.
 */
#include "internal/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  Ctx parent = Context::WithCancel(Context::Background());
  Ctx child = Context::WithCancel(parent);
  Ctx grandchild = Context::WithCancel(child);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(kErrCanceled));
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(parent->Err().ok());
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  Ctx parent = Context::WithCancel(Context::Background());
  parent->Cancel();
  // The parent's end arrives while the child is being made, so the reason is the parent's
  // cancellation and the hour never matters.
  Ctx child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().Is(kErrCanceled));
}

TEST(ContextTest, DeadlineEndsWaitAndFiresCallbacks) {
  Ctx ctx = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  ctx->OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx->Wait().Is(kErrDeadlineExceeded));
  // Callbacks run on the timer thread right after waiters are released.
  const auto until = Clock::now() + 5s;
  while (!fired.load() && Clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(fired.load());
  // A child inherits the earlier deadline of its parent.
  Ctx parent = Context::WithTimeout(Context::Background(), 10ms);
  // The child's hour gives way to the parent's 10 ms. Its own timer entry or the parent's callback
  // may end it first; both leave the same reason.
  Ctx child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->Wait().Is(kErrDeadlineExceeded));
}

TEST(ContextTest, OnDoneRunsImmediatelyWhenAlreadyDoneAndRemovedCallbacksDoNot) {
  Ctx ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  uint64_t handle = ctx->OnDone([&] { ++calls; });
  ctx->RemoveOnDone(handle);
  ctx->Cancel();
  EXPECT_EQ(calls, 0);
  // On a done context the callback runs inside OnDone on this thread, so a plain int is enough and
  // the count is 1 on return.
  ctx->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  Ctx ctx = Context::WithCancel(Context::Background());
  // The cancel may land before or during the sleep. The wait checks the done flag before blocking,
  // so neither order sleeps for the hour.
  std::thread canceller([&] { ctx->Cancel(); });
  EXPECT_TRUE(SleepFor(ctx, 1h).Is(kErrCanceled));
  canceller.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
}

TEST(ContextTest, DurationsFromOutsideValuesSaturate) {
  const int64_t huge = (int64_t{1} << 55) - 1;  // seconds: far beyond the clock's range
  EXPECT_EQ(SaturatingSeconds(huge), Clock::duration::max());
  EXPECT_EQ(SaturatingSeconds(-huge), Clock::duration::min());
  EXPECT_EQ(SaturatingSeconds(5), Clock::duration(std::chrono::seconds(5)));
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(SaturatingAdd(now, Clock::duration::max()), Clock::time_point::max());
  // Adding the smallest duration to tick -5 would wrap below the range. The check compares -5 with
  // min - min, which is 0, and returns the minimum.
  const Clock::time_point before_epoch(Clock::duration(-5));
  EXPECT_EQ(SaturatingAdd(before_epoch, Clock::duration::min()), Clock::time_point::min());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::seconds(3)), now + std::chrono::seconds(3));
  // A huge time-out is a far deadline, not one in the past.
  Ctx ctx = Context::WithTimeout(Context::Background(), SaturatingSeconds(huge));
  EXPECT_FALSE(ctx->Done());
  ctx->Cancel();
  EXPECT_TRUE(ctx->WaitFor(Clock::duration::max()));
}

TEST(ContextTest, ScopedOnDoneWaitsForARunningCallback) {
  Ctx ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> in_callback{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto scoped = std::make_unique<ScopedOnDone>(ctx, [&] {
    in_callback = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // The test goes on only once the callback has started; otherwise reset could simply unregister
  // it and finished would stay false.
  std::thread canceller([&] { ctx->Cancel(); });
  while (!in_callback) std::this_thread::yield();
  // The callback is held until another thread releases it, since this thread is expected to be
  // blocked in reset. The 5 ms make it likely that the wait has begun.
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    release = true;
  });
  scoped.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();
  releaser.join();
}

}  // namespace
}  // namespace velora
