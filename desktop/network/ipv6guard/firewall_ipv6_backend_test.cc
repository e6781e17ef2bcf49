/*
 * Compares the script texts with golden files and drives the backend and the parser through a fake
 * PowerShell hook, so no test touches a real firewall.
 */
#include "desktop/network/ipv6guard/firewall_ipv6_backend.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velora {
namespace {

const std::string kRuleName = "SSTP-IPv6-00112233445566778899aabbccddeeff";

// Strips trailing newlines only; all other text must match byte for byte. A file that cannot be
// opened yields an empty string, which fails the comparison because no script is empty.
std::string Golden(const std::string& file) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/desktop/network/ipv6guard/testdata/" + file);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FirewallIPv6BackendTest, ScriptsMatchTheirGoldenTexts) {
  const windowsIPv6Rule rule = desiredWindowsIPv6Rule(kRuleName);
  EXPECT_EQ(windowsIPv6CapabilityScript(), Golden("capability.ps1"));
  EXPECT_EQ(windowsIPv6LookupScript(kRuleName), Golden("lookup.ps1"));
  EXPECT_EQ(windowsIPv6AddScript(rule), Golden("add.ps1"));
  EXPECT_EQ(windowsIPv6DeleteScript(rule), Golden("delete.ps1"));
}

TEST(FirewallIPv6BackendTest, RunsOneScriptPerOperationAndChecksBeforeRunning) {
  std::vector<std::string> scripts;
  std::string reply = "null";
  NetworkCommandHooks hooks;
  // Captures reply by reference, so assigning to it later changes what the next call returns.
  hooks.windowsPowerShellFn = [&](const std::string& script) -> Result<std::string> {
    scripts.push_back(script);
    return reply;
  };
  windowsFirewallIPv6Backend backend(hooks);
  EXPECT_TRUE(backend.Capability().ok());
  auto none = backend.Lookup(kRuleName);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // One script each for Capability and Lookup; Capability succeeds although the reply was "null",
  // as it ignores the output.
  EXPECT_EQ(scripts.size(), 2u);

  EXPECT_EQ(backend.Lookup("SSTP-IPv6-x").error().message(), "invalid Windows IPv6 guard name");
  // Only Action differs from the desired rule, so the refusals below must come from that field.
  windowsIPv6Rule allow = desiredWindowsIPv6Rule(kRuleName);
  allow.Action = "Allow";
  EXPECT_EQ(backend.Add(allow).message(), "invalid Windows IPv6 rule");
  EXPECT_EQ(backend.Delete(allow).message(), "invalid Windows IPv6 rule ownership");
  EXPECT_EQ(scripts.size(), 2u);  // refused before any script ran

  // The rule name is spliced in twice, since the description names the owner too.
  reply = R"({"Unrestricted":true,"Name":")" + kRuleName +
          R"(","Description":"Corvel IPv6 bypass guard; owner=)" + kRuleName +
          R"(","Group":"Corvel","Direction":"Outbound","Action":"Block","Enabled":"True","Profile":"Any",)"
          R"("RemoteAddress":["::/1","8000::/1"],"Protocol":"Any","Active":true})";
  auto found = backend.Lookup(kRuleName);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  // Compares the whole rule, so a field the parser failed to fill would show up here.
  EXPECT_EQ(**found, desiredWindowsIPv6Rule(kRuleName));
}

TEST(FirewallIPv6BackendTest, ParsesTheLookupOutput) {
  auto one = parseWindowsIPv6Rule(R"({"Name":"n","RemoteAddress":"::/0","Active":false,"Unrestricted":true})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->RemoteAddress, std::vector<std::string>{"::/0"});  // one element printed bare
  // Covers each way to fail: text that is not JSON, JSON that is not an object, and members of the
  // wrong type, which reach the parser's catch block.
  for (const char* bad : {"", "[]", "{", R"({"Active":"yes"})", R"({"RemoteAddress":[1]})", "nul"}) {
    auto got = parseWindowsIPv6Rule(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("parse Windows IPv6 rule: ", 0), 0u) << got.error().message();
  }
  auto failed = [] {
    NetworkCommandHooks hooks;
    hooks.windowsPowerShellFn = [](const std::string&) -> Result<std::string> {
      return Error::New("Windows network command: exit status 1; output: Windows Firewall services are not running");
    };
    return windowsFirewallIPv6Backend(hooks).Capability();
  }();
  // The runner's error must come through unchanged, without the parser's prefix.
  EXPECT_EQ(failed.message(), "Windows network command: exit status 1; output: Windows Firewall services are not running");
}

}  // namespace
}  // namespace velora
