/*
 * Checks both sources of the boot identity: the default runner must lead to the native value, and
 * a substitute runner must receive one encoded PowerShell query whose output is trimmed.
 */
#include "desktop/network/state/route_sync_boot_id.h"

#include <gtest/gtest.h>

#include "desktop/foundation/os/system_programs.h"
#include "desktop/foundation/os/boot_id.h"

namespace velora {
namespace {

// Keeps the commands it is given and returns a preset answer, so nothing is started.
class RecordingRunner : public gatewayRunner {
 public:
  CommandOutput Run(const Ctx&, const gatewayCommand& command) override {
    commands.push_back(command);
    return answer;
  }
  std::vector<gatewayCommand> commands;
  CommandOutput answer;
};

TEST(RouteSyncBootID, DefaultRunnerUsesTheNativeIdentity) {
  gatewayExecRunner runner;
  Result<std::string> id = routeSyncWindowsBootID(Context::Background(), runner);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, *currentBootID(Context::Background()));
}

TEST(RouteSyncBootID, OtherRunnersAreAskedForTheLastBootTicks) {
  RecordingRunner runner;
  runner.answer = {"  638412345678901234\r\n", Error()};
  Result<std::string> id = routeSyncWindowsBootID(Context::Background(), runner);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "638412345678901234");
  // Exactly one command shows that the substitute was asked once.
  ASSERT_EQ(runner.commands.size(), 1u);
  const gatewayCommand& cmd = runner.commands[0];
  EXPECT_EQ(cmd.Program, windowsPowerShellPath());
  ASSERT_EQ(cmd.Args.size(), 5u);
  EXPECT_EQ(cmd.Args[3], "-EncodedCommand");
  EXPECT_EQ(cmd.Args[4], encodePowerShellCommand(kLegacyBootIDScript));

  Error failed = Error::New("runner failed");
  // The legacy reader returns trimmed text together with the error, while routeSyncWindowsBootID
  // drops the text and returns the error alone.
  runner.answer = {" partial ", failed};
  LegacyBootID legacy = routeSyncWindowsLegacyBootID(Context::Background(), runner);
  EXPECT_EQ(legacy.text, "partial");
  EXPECT_EQ(legacy.error, failed);
  EXPECT_EQ(routeSyncWindowsBootID(Context::Background(), runner).error(), failed);
}

}  // namespace
}  // namespace velora
