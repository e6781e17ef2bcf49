// `corvel gateway` end to end: the real program with a configuration in its working
// folder, printing its documents.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testsupport/program_runner.h"

namespace velora::cli::testing {
namespace {

// Each test writes a config.yaml into a scratch folder, runs the program there to its end, and
// judges it by exit status and printed text. The fixture's Run does the writing and launching;
// this text is its default configuration, and tests that need another pass their own. The two
// folders last for one test, so a later run in the same test sees what an earlier one stored.
constexpr const char* kConfig = R"(server_host: vpn.example.test
username: alice
password: secret
set_default_route: false
gateway:
  enabled: true
  mode: nat
  lan_interface: eth1
  published_cidrs: [192.168.50.0/24]
  allowed_sources: [10.8.0.0/24]
  state_file: /var/lib/corvel/gateway/default.json
)";

// A file that can't be opened yields an empty string, so a missing golden file shows up as a text
// mismatch and not as a read error.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/desktop/network/gateway/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CorvelGatewayTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, const std::string& config = kConfig) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // program starts. Each call overwrites the previous configuration.
    std::ofstream(work_ / "config.yaml") << config;
    ProcessOptions options;
    options.argv = {CorvelPath()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = work_.path();
    // The pairing identity lives in the user's configuration folder: the test's own.
    options.env = {{"LANG", "C.UTF-8"}, {"ProgramData", state_.path()}, {"XDG_CONFIG_HOME", state_ / "config"}};
    return RunToEnd(options);
  }
  TempDir work_;
  TempDir state_;
};

TEST_F(CorvelGatewayTest, PlanPrintsTheGoldenDocuments) {
  for (const std::string platform : {"linux", "windows"}) {
    RunResult plan = Run({"gateway", "plan", "--tun", "ppp0", "--vpn-ip", "10.99.0.2", "--platform", platform});
    EXPECT_EQ(plan.status, 0) << plan.all();
    EXPECT_EQ(plan.out, Golden("plan_" + platform + ".json")) << platform;
  }
  // Without --tun there is no VPN interface to set against the configured eth1, so planning must
  // fail.
  RunResult no_tun = Run({"gateway", "plan"});
  EXPECT_EQ(no_tun.status, 1);
  EXPECT_NE(no_tun.all().find("gateway requires distinct VPN and LAN interfaces"), std::string::npos) << no_tun.all();
}

TEST_F(CorvelGatewayTest, StatusWithoutJournalSucceeds) {
  std::string config = kConfig;
  const std::string state_file = work_ / "state/gw.json";
  // 36 is the exact length of the default path; change both together, or part of the old path
  // stays behind or the following text is cut.
  config.replace(config.find("/var/lib/corvel/gateway/default.json"), 36, state_file);
  RunResult status = Run({"gateway", "status"}, config);
  EXPECT_EQ(status.status, 0) << status.all();
  // The comparison is byte for byte, so key order, two-space indentation and the final line break
  // all matter.
  EXPECT_EQ(status.out, "{\n  \"journal_present\": false,\n  \"live_health_checked\": false,\n  \"state_file\": \"" +
                            state_file + "\"\n}\n");
}

// Route reports take the control address from the file; one named nowhere is missing.
TEST_F(CorvelGatewayTest, ReportsTakeTheControlAddressFromTheFile) {
  const std::string registered = R"(server_host: vpn.example.test
username: device_0123456789abcdef0123456789abcdef
password: secret
device_id: 0123456789abcdef0123456789abcdef
account_id: acct-1
set_default_route: false
)";
  RunResult missing = Run({"gateway", "reports"}, registered);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.all().find("no control API address: set gateway.control_url in the configuration or pass "
                               "--control-url"),
            std::string::npos)
      << missing.all();
  // An absent address must not be reported as a badly formed one.
  EXPECT_EQ(missing.all().find("malformed"), std::string::npos) << missing.all();
  // Port 9 on loopback refuses: the call was made with the file's address.
  RunResult from_file = Run({"gateway", "reports"}, registered + "route_sync:\n  control_url: https://127.0.0.1:9\n");
  EXPECT_EQ(from_file.status, 1);
  EXPECT_NE(from_file.all().find("gateway report request failed"), std::string::npos) << from_file.all();
}

// The first run makes the identity; both print the same 44-character key.
TEST_F(CorvelGatewayTest, PairingKeyIsMadeOnceAndPrintedAgain) {
  RunResult first = Run({"gateway", "pairing", "public-key"});
  ASSERT_EQ(first.status, 0) << first.all();
  // 32 bytes in base64 take 44 characters, the last a single '=' at index 43; the line break makes
  // 45. Asserting the size first keeps the indexing below in range.
  ASSERT_EQ(first.out.size(), 45u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_EQ(first.out[43], '=');
  EXPECT_TRUE(std::filesystem::exists(state_ / "config/corvel/lan-pairing/identity.key"));
  RunResult second = Run({"gateway", "pairing", "public-key"});
  EXPECT_EQ(second.status, 0) << second.all();
  EXPECT_EQ(second.out, first.out);
}

}  // namespace
}  // namespace velora::cli::testing
