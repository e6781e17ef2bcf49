// The desktop session's start-up recovery is the real one: what a killed client left in
// the state folder is repaired before the first connect. Runs inside a namespace of its
// own so that the repair's route and rule work touches nothing of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/gui/gui_session.h"
#include "desktop/gui/sstp_gui_session.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/utf8_path.h"
#include "testsupport/netns.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

TEST(SstpGUISessionStartupTest, RepairsWhatAKilledClientLeftBehind) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  testsupport::TempDir program_data("velora-gui-state");
  testsupport::TempDir logs("velora-gui-log");
  testsupport::SetEnv("ProgramData", program_data.str());
  const std::string dir = networkStateDir();
  ASSERT_EQ(dir, JoinUtf8(program_data.str(), "Corvel"));  // this process's state folder is the test's

  // A connected client killed with -9 leaves its baseline snapshot behind.
  const std::string snapshot = JoinUtf8(dir, kNetworkSnapshotFile);
  ASSERT_FALSE(writeNetworkState(snapshot, nlohmann::json{{"profile", nlohmann::json::object()}}));

  auto ns = testsupport::NetNs::Create("gss");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  Config config = DefaultConfig();
  config.LogFile = logs / "session.log";
  Error prepared = Error::New("not run");
  ASSERT_FALSE((*ns)->RunInside([&] {
    Result<std::shared_ptr<GUISession>> session = newSstpGUISession(config);
    if (!session.ok()) {
      prepared = session.error();
      return;
    }
    auto* preparer = dynamic_cast<GUIStartupPreparer*>(session->get());
    prepared = preparer ? preparer->PrepareGUIStartup() : Error::New("the session cannot prepare start-up");
  }));
  EXPECT_FALSE(prepared) << prepared.message();
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(snapshot))) << "the snapshot was not repaired";
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(JoinUtf8(dir, kStartupRecoveryMarkerFile))));
}

}  // namespace
}  // namespace velora
