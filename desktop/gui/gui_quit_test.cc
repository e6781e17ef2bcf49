// Quit's order, sharing and retry with steered steps. Also run under ThreadSanitizer.
#include "desktop/gui/gui_quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace velora {
namespace {

using namespace std::chrono_literals;

// Steps that record their order; the clean-up waits for `release` when `hold` is set.
struct Steps {
  // Guards the order, hold and cleanupEntered, which the test thread and the clean-up thread
  // share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool hold = false;
  bool cleanupEntered = false;
  Error exitErr, cleanupErr, shutdownErr;

  void record(const std::string& step) {
    std::lock_guard lock(mu);
    order.push_back(step);
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns once the clean-up has begun, which lets a test act at a known point without sleeping.
  void waitCleanupEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cleanupEntered; });
  }
  // The lambdas capture this, so the Steps object must outlive their last call.
  GUIQuitSteps steps() {
    return GUIQuitSteps{
        [this](const Ctx&) {
          record("exit");
          return exitErr;
        },
        [this] {
          std::unique_lock lock(mu);
          // Recorded before the wait, so a held clean-up already shows in the order.
          order.push_back("cleanup");
          cleanupEntered = true;
          cv.notify_all();
          // The wait gives up mu, otherwise release() could never clear hold.
          cv.wait(lock, [&] { return !hold; });
          return cleanupErr;
        },
        [this] {
          record("shutdown");
          return shutdownErr;
        }};
  }
};

TEST(GUIQuitTest, RunsInOrderAndTheExitHandlerOnce) {
  Steps s;
  auto quit = GUIQuit::New(s.steps());
  int exits = 0;
  quit->setExitHandler([&] { ++exits; });
  EXPECT_FALSE(quit->Quit());
  // An Error converts to true on failure, so EXPECT_FALSE means that Quit succeeded.
  EXPECT_FALSE(quit->Quit());
  EXPECT_EQ(exits, 1);
  // The second call skips the clean-up that already succeeded.
  EXPECT_EQ(s.order, (std::vector<std::string>{"exit", "cleanup", "shutdown", "exit", "shutdown"}));
  EXPECT_EQ(quit->cleanupsStarted(), 1u);
}

TEST(GUIQuitTest, TwoConcurrentCallsShareOneCleanup) {
  Steps s;
  s.hold = true;
  auto quit = GUIQuit::New(s.steps());
  std::atomic<int> exits{0};
  quit->setExitHandler([&] { ++exits; });
  auto first = std::async(std::launch::async, [&] { return quit->Quit(); });
  // Makes sure the first call owns the clean-up before the second one starts.
  s.waitCleanupEntered();
  auto second = std::async(std::launch::async, [&] { return quit->Quit(); });
  // The second call is waiting on the same clean-up, not queueing a new one.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  s.release();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(quit->cleanupsStarted(), 1u);
  // Both calls succeed and get as far as the handler, but only one of them may run it.
  EXPECT_EQ(exits.load(), 1);
}

TEST(GUIQuitTest, FailuresKeepTheProgramRunningTable) {
  const Error boom = Error::New("network cleanup failed");
  const Error exit_err = Error::New("network exit did not stop");
  struct Case {
    const char* name;
    Error exitErr, cleanupErr, shutdownErr;
    std::string want;
    std::vector<std::string> order;
  };
  // The expected orders show how far each failure gets. An exit error doesn't stop the clean-up
  // from running, but it does prevent the shutdown. When both fail, the messages are joined by a
  // newline with the exit error first. None of the cases reaches the exit handler.
  const Case cases[] = {
      {"cleanup fails", {}, boom, {}, "network cleanup failed", {"exit", "cleanup"}},
      {"exit and cleanup fail", exit_err, boom, {}, "network exit did not stop\nnetwork cleanup failed",
       {"exit", "cleanup"}},
      {"exit fails", exit_err, {}, {}, "network exit did not stop", {"exit", "cleanup"}},
      {"shutdown fails", {}, {}, boom, "network cleanup failed", {"exit", "cleanup", "shutdown"}},
  };
  for (const Case& c : cases) {
    Steps s;
    s.exitErr = c.exitErr;
    s.cleanupErr = c.cleanupErr;
    s.shutdownErr = c.shutdownErr;
    auto quit = GUIQuit::New(s.steps());
    bool exited = false;
    quit->setExitHandler([&] { exited = true; });
    EXPECT_EQ(quit->Quit().message(), c.want) << c.name;
    EXPECT_EQ(s.order, c.order) << c.name;
    EXPECT_FALSE(exited) << c.name;
  }
}

TEST(GUIQuitTest, CallAfterAFailedCleanupStartsANewOne) {
  Steps s;
  s.cleanupErr = Error::New("network cleanup failed");
  auto quit = GUIQuit::New(s.steps());
  EXPECT_TRUE(quit->Quit());
  // Changing the step's result between calls is fine, because the first Quit returned only after
  // its clean-up had finished.
  s.cleanupErr = Error();
  EXPECT_FALSE(quit->Quit());
  // Two, because a failed clean-up isn't remembered as done, unlike the successful one in the
  // first test.
  EXPECT_EQ(quit->cleanupsStarted(), 2u);
}

TEST(GUIQuitTest, DeadlineWhileTheCleanupRunsAsksForARetry) {
  Steps s;
  s.hold = true;
  // The held clean-up can't finish within 50 ms, so the first call is bound to time out.
  auto quit = GUIQuit::New(s.steps(), 50ms);
  EXPECT_EQ(quit->Quit().message(), "connection cleanup is still running; retry Quit: context deadline exceeded");
  s.release();
  // The clean-up went on; the retry joins its result.
  EXPECT_FALSE(quit->Quit());
  // Still one, whether the retry found the clean-up running or already finished.
  EXPECT_EQ(quit->cleanupsStarted(), 1u);
}

}  // namespace
}  // namespace velora
