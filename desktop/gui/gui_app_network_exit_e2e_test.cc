// The desktop controller's network exit end to end: the real host, store, runtime and
// control engine against the account and control service doubles on loopback, the
// machine lock in a folder of the test's own.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_network_exit_host.h"
#include "ternwick/exit/session_handler.h"
#include "ternwick/host/host_test_util.h"
#include "ternwick/host/runtime_providers.h"
#include "ternwick/state/memory_credentials_test_util.h"
#include "testsupport/exit_account_endpoints.h"
#include "testsupport/exit_control_endpoints.h"
#include "testsupport/https_service_double.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Gives up after 1000 looks 20 ms apart, so after at least 20 seconds.
bool waitExitState(GUIApp& app, const std::string& state) {
  for (int i = 0; i < 1000; ++i) {
    if (app.GetNetworkExitSnapshot().state == state) return true;
    std::this_thread::sleep_for(20ms);  // polling the published snapshot, as the page does
  }
  return false;
}

TEST(GUIAppNetworkExitE2ETest, StartReachesReadyAndStopReachesOff) {
  // The double's certificates come from this PKI, and its CA file is given to the host below so
  // that the host accepts them. The doubles and the folder are declared before the host and the
  // controller, and so are destroyed after them.
  tunneltest::TestPki pki;
  testsupport::HttpsServiceDouble service(pki);
  testsupport::ExitAccountSettings account;
  account.middle_host = "127.0.0.1";
  account.middle_port = service.port();  // the control service shares the double
  account.sstp_token = "device-token";     // what the control service expects
  testsupport::ExitAccountEndpoints accounts(service, account);
  testsupport::ExitControlEndpoints controls(service);

  testsupport::TempDir dir;
  auto store = std::make_shared<ternwick::state::networkExitStore>(
      dir / "data/network-exit-v1.json", std::make_shared<ternwick::state::memoryCredentials>());
  ternwick::host::HostSeams seams;
  // These intervals are far shorter than the 20 seconds waitExitState allows, so several rounds
  // and retries fit into one wait.
  seams.controlTiming.cadence = 300ms;
  seams.controlTiming.watch = 50ms;
  seams.controlTiming.backoffUnit = 100ms;
  auto host = ternwick::host::newNetworkExitHost(
      store, std::make_shared<ternwick::host::loopbackNetwork>(),
      [](const Ctx&) -> Result<std::string> { return "windows-hw-sha256-" + std::string(64, 'a'); },
      ternwick::exit::NewSSTPSessionHandler({}), ternwick::host::machineLock(ternwick::machine::LockProvider(dir / "lock")),
      pki.ca_file(), seams);
  GUIAppOptions options;
  // Wraps the real host in the interface the controller expects, so the calls below take the same
  // path as the page's.
  options.networkExit = guiNetworkExitHost(host);
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(std::move(options));

  auto identity = app->LoginNetworkExit({service.base_url(), "alice", "secret", "Windows Corvel"});
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_TRUE(identity->SignedIn);
  auto run = app->StartNetworkExit("platform_pool", false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  // The run ID has 32 characters.
  EXPECT_EQ(run->size(), 32u);
  // Start returns before the exit is up, so readiness is waited for. A failure prints the state
  // and code it stopped at.
  EXPECT_TRUE(waitExitState(*app, "ready")) << app->GetNetworkExitSnapshot().state << " "
                                            << app->GetNetworkExitSnapshot().code;
  // Reaching ready took exactly one registration, with no retry that registered again.
  EXPECT_EQ(controls.count("register"), 1);
  EXPECT_EQ(controls.violations(), std::vector<std::string>{});
  // Requested follows the user's wish: set by the start, cleared by the stop.
  EXPECT_TRUE(app->GetNetworkExitIdentity()->Requested);

  // An Error counts as true when it is set, so false means the stop succeeded.
  EXPECT_FALSE(app->StopNetworkExit());
  // Read without polling: by the time StopNetworkExit returns, the published state must already be
  // off.
  EXPECT_EQ(app->GetNetworkExitSnapshot().state, "off");
  EXPECT_FALSE(app->GetNetworkExitIdentity()->Requested);
  // Checked before shutdown, so the one offline report can only come from the stop.
  EXPECT_EQ(controls.offline_count(), 1);
  app->shutdown();
}

}  // namespace
}  // namespace velora
