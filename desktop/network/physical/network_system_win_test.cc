// The session's system DNS on Windows: the tunnel adapter's DNS through the adapter DNS
// backend (native read for IPv4 lists, the PowerShell scripts for both families).
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/windows_adapter_dns.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/network_system.h"

namespace velora {
namespace {

constexpr const char* kGuid = "6f1c9d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Adapter 7 as the read script reports it, and every script that ran.
struct FakeAdapter {
  std::vector<std::string> servers;
  std::vector<std::string> scripts;

  NetworkCommandHooks Hooks() {
    NetworkCommandHooks hooks;
    hooks.windowsPowerShellFn = [this](const std::string& script) -> Result<std::string> {
      scripts.push_back(script);
      if (script != windowsDNSReadFamilyScript(7, true)) return std::string();
      return nlohmann::json{{"Exists", true}, {"InterfaceGUID", kGuid}, {"Servers", servers}}.dump();
    };
    return hooks;
  }
};

TEST(NetworkSystemWinTest, SystemDnsIsTheAdapterBackendRunningTheManagersScripts) {
  FakeAdapter adapter{{"10.0.0.1", "fd00::1"}, {}};
  auto made = NewSystemAdapterDns(adapter.Hooks());
  ASSERT_TRUE(made.ok()) << made.error().message();
  AdapterDns& dns = **made;

  auto both = dns.Read(7, true);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_TRUE(both->Exists);
  EXPECT_EQ(both->InterfaceGUID, kGuid);
  EXPECT_EQ(both->Servers, adapter.servers);
  EXPECT_EQ(adapter.scripts, std::vector<std::string>{windowsDNSReadFamilyScript(7, true)});

  // IPv4 alone is read from the system's adapter list: no adapter has this index.
  auto gone = dns.Read(999999, false);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_FALSE(gone->Exists);
  EXPECT_EQ(adapter.scripts.size(), 1u);

  // Both families are written by script, guarded by what the adapter shows now.
  const windowsDNSState journal{2, 7, kGuid, {"192.0.2.53"}, {"10.0.0.1", "fd00::1"}, ""};
  Error err = dns.Write({"192.0.2.53"}, adapter.servers, journal);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(adapter.scripts.size(), 2u);
  auto want = windowsAdapterDNSWriteScript({"192.0.2.53"}, adapter.servers, journal);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(adapter.scripts[1], *want);
}

// Without an owned-DNS journal the hand-back changes nothing and runs nothing.
TEST(NetworkSystemWinTest, ManagerWithoutOwnedDnsHasNothingToHandBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("velora-" + std::to_string(::GetCurrentProcessId()));
  FakeAdapter adapter;
  NetworkManagerHooks hooks;
  hooks.commands = adapter.Hooks();
  hooks.dns_journal_path = (dir / "windows-owned-dns-v1.json").string();
  NetworkManager manager(std::make_shared<Config>(), "", hooks);

  Error err = manager.clearWindowsDNS();

  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(adapter.scripts.empty());
}

}  // namespace
}  // namespace velora
