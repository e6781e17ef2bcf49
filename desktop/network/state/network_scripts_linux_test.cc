// The default command runner with real Linux programs; the Windows runner has its own
// tests with a child program of its own (desktop/foundation/os/process_win_test.cc).
#include <gtest/gtest.h>

#include "desktop/network/state/network_powershell.h"

namespace velora {
namespace {

TEST(NetworkPowerShell, DefaultCommandRunnerStartsARealBoundedProcess) {
  CommandOutput out = runDNSCommand({}, "line\n", "/bin/cat", {});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, "line\n");
  CommandOutput failed = runDNSCommand({}, "", "/bin/sh", {"-c", "echo bad >&2; exit 2"});
  EXPECT_EQ(failed.error.message(), "exit status 2");
  EXPECT_EQ(failed.output, "bad\n");
}

}  // namespace
}  // namespace velora
