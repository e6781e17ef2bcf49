/*
 * Checks the preview and status documents against golden files and literal text. One helper builds
 * a valid spec for a platform and mode, and the tests pass it on unchanged or with single fields
 * altered. The status test works in a temporary directory and writes a real journal before reading
 * it back.
 */
#include "desktop/network/gateway/gateway_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/network/gateway/gateway_journal.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// A file that cannot be opened yields an empty string, so a missing golden shows up as a text
// mismatch.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/desktop/network/gateway/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only darwin gets its own interface names; windows shares eth1 and ppp0 with linux, and the
// golden files depend on these values.
gatewaySpec Preview(const std::string& platform, const std::string& mode = "nat") {
  gatewaySpec spec;
  spec.config.Enabled = true;
  spec.config.Mode = mode;
  spec.config.LANInterface = platform == "darwin" ? "en0" : "eth1";
  spec.config.PublishedCIDRs = {"192.168.50.0/24"};
  spec.config.AllowedSources = {"10.8.0.0/24"};
  spec.config.StateFile = "/var/lib/corvel/gateway/default.json";
  spec.platform = platform;
  spec.tun = platform == "darwin" ? "utun4" : "ppp0";
  spec.vpn_ip = "10.99.0.2";
  return spec;
}

TEST(GatewayPlanTest, GoldenDocumentsPerPlatform) {
  for (const std::string platform : {"linux", "darwin", "windows"}) {
    auto plan = gatewayPlan(Preview(platform));
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    const std::string text = gatewayJSONText(*plan);
    // With the variable set, the new text is written before the comparison. The temporary stream
    // closes at the end of its statement, so Golden then reads the complete new file and the test
    // passes.
    if (std::getenv("VELORA_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(std::string(VELORA_SOURCE_DIR) + "/desktop/network/gateway/testdata/plan_" + platform + ".json")
          << text;
    }
    EXPECT_EQ(text, Golden("plan_" + platform + ".json")) << platform;
  }
}

TEST(GatewayPlanTest, RoutedHasNoFirewallAndRefusals) {
  auto routed = gatewayPlan(Preview("linux", "routed"));
  ASSERT_TRUE(routed.ok());
  EXPECT_TRUE((*routed)["firewall"].empty());
  // One allowed source gives one return route.
  EXPECT_EQ((*routed)["return_routes_if_absent"].size(), 1u);
  EXPECT_EQ((*routed)["capabilities"]["backend"], "routed");
  gatewaySpec disabled = Preview("linux");
  disabled.config.Enabled = false;
  EXPECT_EQ(gatewayPlan(disabled).error().message(), "gateway is disabled");
  gatewaySpec no_tun = Preview("linux");
  // An empty tunnel name fails the same rule as two equal interface names, hence the wording of
  // the expected message.
  no_tun.tun.clear();
  EXPECT_EQ(gatewayPlan(no_tun).error().message(), "gateway requires distinct VPN and LAN interfaces");
}

TEST(GatewayStatusTest, WithoutAndWithJournal) {
  testsupport::TempDir dir("gateway-status");
  GatewayConfig section = Preview("linux").config;
  section.StateFile = dir / "gw.json";
  auto missing = gatewayStatusDocument(section);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(gatewayJSONText(*missing), "{\n  \"journal_present\": false,\n  \"live_health_checked\": false,\n"
                                       "  \"state_file\": \"" + section.StateFile + "\"\n}\n");
  gatewayState state;
  state.owner = "0123456789abcdef";
  state.spec = Preview("linux");
  // The state takes the section with the temporary path, so the journal's own StateFile agrees
  // with the file it is written to.
  state.spec.config = normalizedGatewayConfig(section);
  state.recorded_phase = "active";
  state.forwarding_before = "1";
  ASSERT_TRUE(writeGatewayState(section.StateFile, state).ok());
  auto present = gatewayStatusDocument(section);
  ASSERT_TRUE(present.ok()) << present.error().message();
  EXPECT_EQ((*present)["journal"]["owner"], "0123456789abcdef");
  EXPECT_EQ((*present)["live_health_checked"], false);
}

}  // namespace
}  // namespace velora
