// The interrupt context on Linux, where a signal can be raised in the test's own process
// (the Windows form listens for console control events instead).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

// Records what the router reports and on which thread.
class SignalLog {
 public:
  std::unique_ptr<SignalListener> Listen() {
    return ListenForInterruptSignals([this](InterruptSignal kind) {
      std::lock_guard lock(mu_);
      kinds_.push_back(kind);
      router_ = ::pthread_self();
      router_tid_ = ::gettid();
      cv_.notify_all();
    });
  }

  // Waits until `count` signals of `kind` have been reported.
  bool WaitFor(InterruptSignal kind, size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(kind) >= count; });
  }

  size_t Count(InterruptSignal kind) {
    std::lock_guard lock(mu_);
    return CountLocked(kind);
  }

  pthread_t Router() {
    std::lock_guard lock(mu_);
    return router_;
  }

  pid_t RouterTid() {
    std::lock_guard lock(mu_);
    return router_tid_;
  }

 private:
  size_t CountLocked(InterruptSignal kind) const { return std::count(kinds_.begin(), kinds_.end(), kind); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InterruptSignal> kinds_;
  pthread_t router_{};
  pid_t router_tid_ = 0;
};

// True once the thread `tid` of this process is blocked in read(2).
bool WaitUntilBlockedInRead(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string read_call = std::to_string(SYS_read) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.rfind(read_call, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(SignalContextTest, TerminateSignalCancelsTheListeningContext) {
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  EXPECT_FALSE(ctx->Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10)));
  listener.reset();  // the previous disposition is back
}

// A signal the kernel delivers to the router's own thread interrupts its read: it is one
// signal, reported once (twice would make the console's first Ctrl+C its last).
TEST(SignalContextTest, SignalOnTheRoutersOwnThreadIsReportedOnce) {
  SignalLog log;
  std::unique_ptr<SignalListener> listener = log.Listen();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(log.WaitFor(InterruptSignal::kInterrupt, 1));

  constexpr size_t kStraightToRouter = 5;
  for (size_t i = 0; i < kStraightToRouter; ++i) {
    ASSERT_TRUE(WaitUntilBlockedInRead(log.RouterTid()));
    ASSERT_EQ(::pthread_kill(log.Router(), SIGINT), 0);
    ASSERT_TRUE(log.WaitFor(InterruptSignal::kInterrupt, i + 2));
  }
  // The router reports in arrival order: once the terminate is seen, every interrupt is.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(log.WaitFor(InterruptSignal::kTerminate, 1));
  EXPECT_EQ(log.Count(InterruptSignal::kInterrupt), 1 + kStraightToRouter);
  EXPECT_EQ(log.Count(InterruptSignal::kTerminate), 1u);
}

// Closing the terminal or losing the SSH session must restore the network like terminate,
// not end the process on the spot; it is reported as a hang-up of its own.
TEST(SignalContextTest, HangUpCancelsAndIsReportedAsAHangUp) {
  ASSERT_NE(::signal(SIGHUP, SIG_DFL), SIG_ERR);
  SignalLog log;
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  std::unique_ptr<SignalListener> callbacks = log.Listen();

  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(log.WaitFor(InterruptSignal::kHangUp, 1));
  EXPECT_EQ(log.Count(InterruptSignal::kInterrupt), 0u);
  EXPECT_EQ(log.Count(InterruptSignal::kTerminate), 0u);

  listener.reset();
  callbacks.reset();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the previous disposition is back
}

// A process started to outlive its terminal (nohup) keeps ignoring hang-ups.
TEST(SignalContextTest, IgnoredHangUpStaysIgnored) {
  ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
  SignalLog log;
  std::unique_ptr<SignalListener> listener = log.Listen();
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(log.WaitFor(InterruptSignal::kTerminate, 1));
  EXPECT_EQ(log.Count(InterruptSignal::kTerminate), 1u);
  listener.reset();
  EXPECT_EQ(::signal(SIGHUP, SIG_DFL), SIG_IGN);
}

}  // namespace
}  // namespace velora
