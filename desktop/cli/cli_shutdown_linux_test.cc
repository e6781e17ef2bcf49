// The console's shutdown watcher with real signals raised in the test's own process: one
// event signalled more than once is one request; only a deliberate second interrupt or
// terminate ends the process at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "desktop/cli/cli_shutdown.h"

namespace velora::cli {
namespace {

using namespace std::chrono_literals;

// A watcher whose immediate exit only records the status.
class Watched {
 public:
  explicit Watched(std::chrono::steady_clock::duration grace)
      : watcher_([this](int code) { exit_code_ = code; }, grace) {}

  bool Cancelled() { return watcher_.ctx()->WaitFor(10s); }
  int ExitCode() const { return exit_code_.load(); }
  // Waits for an exit code other than none; false after `limit`.
  bool WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exit_code_ < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return exit_code_ >= 0;
  }

 private:
  std::atomic<int> exit_code_{-1};
  ShutdownWatcher watcher_;
};

TEST(ShutdownWatcherTest, OneEventSignalledTwiceIsOneRequest) {
  ASSERT_NE(::signal(SIGHUP, SIG_DFL), SIG_ERR);  // not left ignored by whoever started the test
  struct Case {
    const char* name;
    std::vector<int> signals;  // raised 20 ms apart
  };
  for (const Case& c : std::vector<Case>{{"HUP+HUP", {SIGHUP, SIGHUP}},
                                         {"TERM+HUP", {SIGTERM, SIGHUP}},
                                         {"HUP+TERM", {SIGHUP, SIGTERM}},
                                         {"INT+INT", {SIGINT, SIGINT}}}) {
    Watched watched(kRepeatGrace);
    for (size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::raise(c.signals[i]), 0) << c.name;
    }
    EXPECT_TRUE(watched.Cancelled()) << c.name;
    EXPECT_FALSE(watched.WaitForExit(300ms)) << c.name << ": exited with " << watched.ExitCode();
  }
}

TEST(ShutdownWatcherTest, ADeliberateSecondRequestEndsAtOnceAHangUpNever) {
  constexpr auto kGrace = 100ms;
  struct Case {
    const char* name;
    int first, second;
    bool forces;
  };
  for (const Case& c : std::vector<Case>{{"INT then INT", SIGINT, SIGINT, true},
                                         {"HUP then TERM", SIGHUP, SIGTERM, true},
                                         {"INT then HUP", SIGINT, SIGHUP, false},
                                         {"HUP then HUP", SIGHUP, SIGHUP, false}}) {
    Watched watched(kGrace);
    ASSERT_EQ(::raise(c.first), 0) << c.name;
    EXPECT_TRUE(watched.Cancelled()) << c.name;
    std::this_thread::sleep_for(kGrace * 3);
    ASSERT_EQ(::raise(c.second), 0) << c.name;
    if (c.forces) {
      EXPECT_TRUE(watched.WaitForExit(10s)) << c.name;
      EXPECT_EQ(watched.ExitCode(), 130) << c.name;
    } else {
      EXPECT_FALSE(watched.WaitForExit(300ms)) << c.name << ": exited with " << watched.ExitCode();
    }
  }
}

}  // namespace
}  // namespace velora::cli
