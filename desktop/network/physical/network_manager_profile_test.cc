// The automatic uplink profile with an injected runner: the IPv4 profile script stands
// for the whole system, and its failures come back unchanged (no native read, no IPv6
// fallback).
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/network/physical/network_manager.h"

namespace velora {
namespace {

// Each case feeds one canned answer to the PowerShell hook and checks the returned profile or
// error, plus the way it was obtained: the exact script text and zero inventory reads.
TEST(NetworkManagerProfileTest, InjectedRunnerGivesTheProfileFromTheScript) {
  struct Case {
    const char* name;
    Result<std::string> output;
    // Empty means the case must succeed; otherwise it is the text the error message has to begin
    // with.
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"record", std::string(R"({"InterfaceAlias":"Ethernet 2","InterfaceIndex":7,)"
                             R"("InterfaceGUID":"{6B29FC40-CA47-1067-B31D-00DD010662DA}","IPAddress":"192.0.2.10",)"
                             R"("PrefixLength":24,"Gateway":"192.0.2.1","DHCP":"Enabled","DNSServers":["192.0.2.53"]})"),
       ""},
      {"runner failure", Error::New("No active physical IPv4 default route"), "No active physical IPv4 default route"},
      {"not a record", std::string("[]"), "parse Windows physical profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> natives{0};
    std::string script;
    NetworkManagerHooks hooks;
    // The hook both counts and fails, so a read of the native inventory would show in the counter
    // even if its error were swallowed.
    hooks.inventory = [&]() -> Result<windowsPhysicalInventory> {
      ++natives;
      return Error::New("the native inventory was read");
    };
    hooks.commands.windowsPowerShellFn = [&](const std::string& text) -> Result<std::string> {
      script = text;
      return c.output;
    };
    auto config = std::make_shared<Config>(DefaultConfig());
    NetworkManager manager(config, "velora-tun", hooks);
    Result<PhysicalNetworkProfile> profile = manager.getWindowsAutomaticPhysicalProfile();
    EXPECT_EQ(natives.load(), 0);
    // The script has to be built for the same adapter name that the manager was constructed with.
    EXPECT_EQ(script, windowsPhysicalProfileScript("velora-tun"));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(profile.ok());
      // Finding the text at position 0 is a prefix test, so the parse case may carry further
      // detail after its fixed start.
      EXPECT_EQ(profile.error().message().rfind(c.want_error, 0), 0u) << profile.error().message();
      continue;
    }
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(profile->InterfaceName, "Ethernet 2");
    EXPECT_EQ(profile->InterfaceIndex, 7);
    EXPECT_EQ(profile->IPAddress, "192.0.2.10");
    EXPECT_EQ(profile->Router, "192.0.2.1");
    // The record carries a prefix length, not a mask: 24 leading one bits give 255.255.255.0.
    EXPECT_EQ(profile->SubnetMask, "255.255.255.0");
    // The "Enabled" text of the DHCP field is expected to come back as the mode "dhcp".
    EXPECT_EQ(profile->IPMode, "dhcp");
    EXPECT_EQ(profile->DNSServers, std::vector<std::string>{"192.0.2.53"});
  }
}

}  // namespace
}  // namespace velora
