// The recovery baseline: snapshot capture and clearing, the start-up recovery decision
// and the repair preview, over a private temporary state folder and a fake uplink.
#include "desktop/tunnel/session/network_recovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/foundation/translator.h"
#include "desktop/network/physical/network_system.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

using testing_routes::TempDir;

// All four record lists describe one adapter by the same pair, 2 and 102. Its DNS list holds a
// loopback address and a repeat, which PreviewLines relies on: just one server may be left in the
// preview.
windowsPhysicalInventory Uplink() {
  windowsPhysicalInventory inv;
  inv.Adapters.push_back({2, 102, 6, "eth1", "22222222-0000-0000-0000-000000000002", true, false, true,
                          {"192.0.2.53", "127.0.0.53", "192.0.2.53"}});
  inv.Interfaces.push_back({2, 102, true, 0});
  inv.Addresses.push_back({2, 102, "10.0.2.2", 24, true, false, false});
  inv.Routes.push_back({2, 102, "10.0.2.1", 10});
  return inv;
}

class NetworkRecoveryTest : public ::testing::Test {
 public:
  void SetUp() override { Build(); }

  void Build() {
    NetworkManagerHooks hooks;
    // Reads inventory_error at call time, so a test can make the next inventory read fail without
    // calling Build again.
    hooks.inventory = [this]() -> Result<windowsPhysicalInventory> {
      if (inventory_error) return inventory_error;
      return Uplink();
    };
    hooks.lookup = [](int64_t index) -> Result<windowsLocalAdapter> {
      return windowsLocalAdapter{index, 102, 6, "22222222-0000-0000-0000-000000000002", "eth1", true, true};
    };
    manager = std::make_shared<NetworkManager>(config, "vtun0", hooks);
    auto translator = std::make_shared<Translator>(NewTranslator("en"));
    // The key function holds its own shared pointer to the translator, which keeps it alive after
    // Build returns.
    auto log = std::make_shared<TunnelLog>([](TunnelLogLevel, std::string_view, const std::string&) {},
                                           TunnelLogLevel::kTrace,
                                           [translator](std::string_view key) { return translator->Translate(key); });
    recovery = std::make_unique<NetworkRecoveryManager>(config, manager, log, dir.path());
  }

  // The temporary stream is closed when the statement ends, so the file is complete on disk before
  // the next call looks for it.
  void Touch(const char* name) { std::ofstream(dir.File(name)) << "{}"; }
  std::string Read(const char* name) {
    std::ifstream in(dir.File(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir;
  std::shared_ptr<Config> config = std::make_shared<Config>(DefaultConfig());
  Error inventory_error;
  std::shared_ptr<NetworkManager> manager;
  std::unique_ptr<NetworkRecoveryManager> recovery;
};

TEST_F(NetworkRecoveryTest, SnapshotBlocksANewSessionUntilCleared) {
  // Set beforehand so that the check after the capture proves CaptureBaseline turned the flag off,
  // not that it was off from the start.
  manager->setIPv6OnlyUplink(true);
  ASSERT_FALSE(recovery->CaptureBaseline());
  EXPECT_FALSE(manager->ipv6OnlyUplink());  // the uplink has an IPv4 router
  const std::string snapshot = Read(kNetworkSnapshotFile);
  EXPECT_EQ(snapshot.rfind("{\"profile\":{\"service_name\":\"eth1\"", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find("\"saved_at\":"), std::string::npos);
  EXPECT_NE(snapshot.find("\"router\":\"10.0.2.1\""), std::string::npos);
  // The expected ending is 30 characters long, so the number and the text must change together.
  EXPECT_EQ(snapshot.substr(snapshot.size() - 30), ",\"dns_ownership_tracked\":true}");

  // The snapshot of the first capture still exists, and a second capture must refuse rather than
  // replace it.
  EXPECT_EQ(recovery->CaptureBaseline().message(),
            "unresolved network snapshot; startup recovery is required before reconnecting");
  EXPECT_TRUE(recovery->ShouldRecoverBeforeConfigLoad(false));

  // The journals by the names the network manager writes them under.
  Touch(kWindowsRouteJournalFile);
  // The journal only has to exist to block the clearing, as Touch writes no entries into it. It is
  // removed before the next check so that each message has a single cause.
  EXPECT_EQ(recovery->ClearBaseline().message(), "route recovery is incomplete; retaining network baseline");
  std::filesystem::remove(dir.File(kWindowsRouteJournalFile));
  Touch(kWindowsDnsJournalFile);
  EXPECT_EQ(recovery->ClearBaseline().message(), "system network recovery is incomplete; retaining network baseline");
  std::filesystem::remove(dir.File(kWindowsDnsJournalFile));
  EXPECT_TRUE(std::filesystem::exists(dir.File(kNetworkSnapshotFile)));

  ASSERT_FALSE(recovery->ClearBaseline());
  EXPECT_FALSE(std::filesystem::exists(dir.File(kNetworkSnapshotFile)));
  EXPECT_FALSE(recovery->ClearBaseline());  // nothing left: still success
  EXPECT_FALSE(recovery->CaptureBaseline());
}

TEST_F(NetworkRecoveryTest, CaptureCases) {
  // The recovery manager was given this same config object, so the change takes effect without a
  // rebuild. In this mode a capture reports success but writes no snapshot.
  config->UserspaceRouting = true;
  manager->setIPv6OnlyUplink(true);
  EXPECT_FALSE(recovery->CaptureBaseline());
  EXPECT_FALSE(std::filesystem::exists(dir.File(kNetworkSnapshotFile)));
  EXPECT_TRUE(manager->ipv6OnlyUplink());  // left alone

  config->UserspaceRouting = false;
  inventory_error = Error::New("netlink unavailable");
  EXPECT_EQ(recovery->CaptureBaseline().message(), "netlink unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir.File(kNetworkSnapshotFile)));

  // UserspaceRouting is false again here, so the successful capture comes from the null manager.
  // Detection reports an error, while the preview succeeds with an empty list.
  NetworkRecoveryManager detached(config, nullptr, nullptr, dir.path());
  EXPECT_FALSE(detached.CaptureBaseline());
  EXPECT_EQ(detached.DetectCurrentPhysicalProfile().error().message(), "network recovery manager is not initialized");
  EXPECT_TRUE(detached.PreviewResidualRepair()->empty());
}

TEST_F(NetworkRecoveryTest, StartupRecoveryDecision) {
  EXPECT_FALSE(recovery->ShouldRecoverBeforeConfigLoad(false));
  EXPECT_TRUE(recovery->ShouldRecoverBeforeConfigLoad(true));
  // Each file must trigger recovery by itself, the Darwin and Windows names alike on whichever
  // system the test runs. Removing it at the end of a round keeps it from answering for the next
  // name.
  for (const char* name : {kStartupRecoveryMarkerFile, kNetworkSnapshotFile, kWindowsRouteJournalFile,
                           kWindowsDnsJournalFile, kDarwinServiceIPv6File, kDarwinIPv6GuardFile}) {
    Touch(name);
    EXPECT_TRUE(recovery->ShouldRecoverBeforeConfigLoad(false)) << name;
    std::filesystem::remove(dir.File(name));
  }
}

TEST_F(NetworkRecoveryTest, PreviewLines) {
  const std::string fixed = residualRepairSummary();  // this platform's own line
  recovery->SetLiveDnsReader(nullptr);  // the uplink profile's servers are the live ones
  EXPECT_EQ(*recovery->PreviewResidualRepair(),
            (std::vector<std::string>{"Current system DNS (live read): [192.0.2.53]", fixed}));
  // A failed read replaces the DNS line only: the preview still succeeds and the fixed line still
  // follows.
  inventory_error = Error::New("netlink unavailable");
  EXPECT_EQ(*recovery->PreviewResidualRepair(),
            (std::vector<std::string>{"Unable to read current system DNS: netlink unavailable", fixed}));
}

// Where the system's resolvers are read apart from the profile (the resolver file), the
// preview shows those, never the servers a session's journal saved for the uplink.
TEST_F(NetworkRecoveryTest, PreviewShowsTheLiveResolversNotTheSavedOnes) {
  const std::string fixed = residualRepairSummary();  // this platform's own line
  struct Case {
    Result<std::vector<std::string>> live;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"10.99.0.1", "127.0.0.53"}, "Current system DNS (live read): [10.99.0.1]"},
      {Error::New("open /etc/resolv.conf: permission denied"),
       "Unable to read current system DNS: open /etc/resolv.conf: permission denied"},
  };
  for (const Case& c : cases) {
    // Capturing c by reference is enough because the preview that calls the reader runs within the
    // same round.
    recovery->SetLiveDnsReader([&c] { return c.live; });
    EXPECT_EQ(*recovery->PreviewResidualRepair(), (std::vector<std::string>{c.line, fixed}));
  }
}

}  // namespace
}  // namespace velora
