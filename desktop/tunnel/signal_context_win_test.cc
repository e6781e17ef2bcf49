// Console control events on Windows: closing the console, logoff and shutdown hold the
// event until the teardown has dropped its listeners, within a bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/tunnel/console_control_win.h"
#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleControlTest, CloseLogoffAndShutdownWaitForTheTeardown) {
  for (DWORD event : {static_cast<DWORD>(CTRL_CLOSE_EVENT), static_cast<DWORD>(CTRL_LOGOFF_EVENT),
                      static_cast<DWORD>(CTRL_SHUTDOWN_EVENT)}) {
    std::unique_ptr<SignalListener> listener;
    Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
    std::atomic<InterruptSignal> seen{InterruptSignal::kInterrupt};
    auto callback = ListenForInterruptSignals([&](InterruptSignal s) { seen = s; });
    std::atomic<bool> torn_down{false};
    // The "teardown": once the context ends, the network is restored and the listener
    // dropped, a while later.
    std::thread teardown([&] {
      while (!ctx->Done()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);
      torn_down = true;
      callback.reset();
      listener.reset();
    });
    EXPECT_TRUE(DispatchConsoleControl(event, 60s)) << event;
    EXPECT_TRUE(torn_down.load()) << event;
    EXPECT_EQ(seen.load(), InterruptSignal::kHangUp) << event;  // never a deliberate second request
    teardown.join();
  }
}

TEST(ConsoleControlTest, ATeardownThatHangsIsWaitedForOnlyUpToTheLimit) {
  InterruptSignal seen = InterruptSignal::kInterrupt;
  auto listener = ListenForInterruptSignals([&](InterruptSignal s) { seen = s; });
  EXPECT_TRUE(DispatchConsoleControl(CTRL_CLOSE_EVENT, 100ms));
  EXPECT_EQ(seen, InterruptSignal::kHangUp);
}

TEST(ConsoleControlTest, CtrlCCancelsWithoutWaitingAndUnknownEventsAreDeclined) {
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  InterruptSignal seen = InterruptSignal::kTerminate;
  auto callback = ListenForInterruptSignals([&](InterruptSignal s) { seen = s; });
  EXPECT_FALSE(DispatchConsoleControl(0x7F, 60s));
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(DispatchConsoleControl(CTRL_C_EVENT, 60s));  // returns at once: listeners stay
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(seen, InterruptSignal::kInterrupt);
  callback.reset();
  listener.reset();
  EXPECT_FALSE(DispatchConsoleControl(CTRL_CLOSE_EVENT, 60s));  // nobody listens
}

}  // namespace
}  // namespace velora
