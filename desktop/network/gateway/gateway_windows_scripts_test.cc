/*
 * Tests the script builders as plain text, without starting PowerShell. Golden files pin the full
 * text for fixed inputs, a second test tries to break out of the quoted literals, and the last one
 * looks inside the return route command. An intended change to a script therefore needs its golden
 * file rewritten as well.
 */
#include "desktop/network/gateway/gateway_windows_scripts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"

namespace velora {
namespace {

// VELORA_SOURCE_DIR comes from the build, so the files are found whatever the working directory
// is.
std::string GoldenPath(const std::string& name) {
  return std::string(VELORA_SOURCE_DIR) + "/desktop/network/gateway/testdata/windows/" + name + ".ps1";
}

// Compares with the golden file; VELORA_UPDATE_GOLDENS=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& script) {
  if (const char* update = std::getenv("VELORA_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    // Binary mode here and in the read below keeps line ends identical on every platform. A run in
    // this mode compares nothing.
    std::ofstream(GoldenPath(name), std::ios::binary) << script << "\n";
    return;
  }
  std::ifstream in(GoldenPath(name), std::ios::binary);
  // A missing file ends only this helper, so the remaining goldens are still compared.
  ASSERT_TRUE(in) << GoldenPath(name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), script + "\n") << name;
}

TEST(WindowsGatewayScriptsTest, Goldens) {
  const std::string nat = "SSTPG_0a1b000000000000";
  // Builders with a branch appear once per branch: both phases, with and without an external
  // prefix, check and removal, IPv4 and IPv6 routes.
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"forwarding_snapshot", windowsForwardingSnapshotScript("Velora VPN", "Ethernet 2")},
      {"enable_forwarding", windowsEnableForwardingScript("Velora VPN", 7)},
      {"restore_forwarding_pending", windowsRestoreForwardingScript("Velora VPN", 7, "pending")},
      {"restore_forwarding_changed", windowsRestoreForwardingScript("Velora VPN", 7, "changed")},
      {"preflight", windowsGatewayPreflightScript()},
      {"create_nat", windowsCreateNATScript(nat, "10.8.0.0/24", "")},
      {"create_nat_external", windowsCreateNATScript(nat, "10.8.0.0/24", "192.168.50.10/32")},
      {"nat_check", windowsNATCheckScript(nat, "10.8.0.0/24", "", false)},
      {"nat_remove", windowsNATCheckScript(nat, "10.8.0.0/24", "", true)},
      {"route_inspection_ipv4", windowsGatewayRouteScript(false)},
      {"route_inspection_ipv6", windowsGatewayRouteScript(true)},
      {"health", windowsGatewayHealthScript("Velora VPN", "Ethernet 2")},
      {"routed_identity", windowsRoutedIdentityScript("Velora VPN", "Ethernet 2")},
      {"routed_forwarding_ipv6", windowsRoutedForwardingScript("Ethernet 2", 3, true)},
  };
  for (const auto& [name, script] : scripts) ExpectGolden(name, script);
}

TEST(WindowsGatewayScriptsTest, OutsideTextStaysInsideItsLiteral) {
  // An alias that tries to close the literal with each quote PowerShell accepts.
  for (const std::string quote : {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
    // If the quote ended the literal, the text between the two quotes would run as a command of
    // its own.
    const std::string alias = "Eth" + quote + ";Remove-NetNat -Confirm:$false;" + quote;
    const std::string literal = powerShellQuote(alias);
    EXPECT_EQ(literal, "'Eth" + quote + quote + ";Remove-NetNat -Confirm:$false;" + quote + quote + "'");
    for (const std::string& script :
         {windowsForwardingSnapshotScript(alias, "Ethernet 2"), windowsEnableForwardingScript(alias, 7),
          windowsGatewayHealthScript("Velora VPN", alias), windowsRoutedIdentityScript(alias, "Ethernet 2"),
          windowsNATCheckScript(alias, "10.8.0.0/24", "", true)}) {
      // Every occurrence of the alias text is the doubled form inside its literal.
      size_t at = 0, seen = 0;
      // The match starts at the semicolon, so "Eth" and two quotes must stand right before it.
      // That is 3 + 2 = 5 bytes for the ASCII quote and 3 + 6 = 9 for a typographic one of three
      // bytes.
      while ((at = script.find(";Remove-NetNat -Confirm:$false;", at)) != std::string::npos) {
        EXPECT_EQ(script.compare(at - 3 - 2 * quote.size(), 3 + 2 * quote.size(), "Eth" + quote + quote), 0);
        ++at;
        ++seen;
      }
      // Without this, a script that had lost the alias would pass, because the loop would never
      // run.
      EXPECT_GE(seen, 1u);
    }
  }
}

TEST(WindowsGatewayScriptsTest, SameInputsGiveTheSameReturnRouteCommand) {
  const gatewayState s = gatewaytest::WindowsState();
  const gatewayCommand add = gatewayRouteCommand(s, "10.8.0.0/24", false);
  EXPECT_EQ(add.Args, gatewayRouteCommand(s, "10.8.0.0/24", false).Args);
  const std::string script = gatewaytest::ScriptOf(add);
  // The space after the number is part of the search, so an index such as 70 would not match.
  EXPECT_NE(script.find("-InterfaceIndex 7 "), std::string::npos) << script;
  EXPECT_NE(script.find("-RouteMetric 33435 "), std::string::npos) << script;
  // The last argument switches the command from adding the route to removing it.
  EXPECT_NE(gatewaytest::ScriptOf(gatewayRouteCommand(s, "10.8.0.0/24", true)).find("Remove-NetRoute"),
            std::string::npos);
}

}  // namespace
}  // namespace velora
