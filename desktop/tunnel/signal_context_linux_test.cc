// The interrupt context on Linux, where a signal can be raised in the test's own process
// (the Windows form listens for console control events instead).
#include <gtest/gtest.h>

#include <csignal>

#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

TEST(SignalContextTest, TerminateSignalCancelsTheListeningContext) {
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  EXPECT_FALSE(ctx->Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10)));
  listener.reset();  // the previous disposition is back
}

}  // namespace
}  // namespace velora
