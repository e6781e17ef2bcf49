// The Windows adapter DNS logic: script texts against golden texts, the parse of the
// read script's output, the native write's guards, and the inventory read.
#include "desktop/network/adapterdns/windows_adapter_dns.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// The normalised form: lower case and without braces. Tests that feed braces and capitals expect
// this text back.
const char* const kGuid = "6f1c9d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// A journal for adapter 7; the version decides whether a script covers IPv4 alone or both
// families.
windowsDNSState Journal(int64_t version) {
  windowsDNSState j;
  j.version = version;
  j.interface_index = 7;
  j.interface_guid = kGuid;
  return j;
}

// The adapter check that opens a version 1 script and both fragments of a version 2 script. Its
// text comes from the route code, so a change there breaks these golden texts as well.
const std::string kCheck =
    "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { [int]$_.ifIndex -eq 7 })\n"
    "if ($adapter.Count -ne 1 -or ([string]$adapter[0].InterfaceGuid).Trim('{}').ToLowerInvariant() -ne "
    "'6f1c9d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6') { throw 'Windows route adapter identity changed' }\n";
// The two family queries for index 7. The read script uses them whole, and the version 1 guard
// joins the IPv4 one.
const std::string kV4 = "@((Get-DnsClientServerAddress -InterfaceIndex 7 -AddressFamily IPv4 -ErrorAction Stop).ServerAddresses)";
const std::string kV6 = "@((Get-DnsClientServerAddress -InterfaceIndex 7 -AddressFamily IPv6 -ErrorAction Stop).ServerAddresses)";

// With both families the IPv4 query comes first, so the printed list holds the IPv4 servers before
// the IPv6 ones.
TEST(WindowsAdapterDnsScriptTest, ReadScriptAndQueries) {
  EXPECT_EQ(windowsDNSServersQuery(7, false), kV4);
  EXPECT_EQ(windowsDNSServersQuery(7, true), kV4 + " + " + kV6);
  EXPECT_EQ(windowsDNSReadFamilyScript(7, true),
            "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { [int]$_.ifIndex -eq 7 })\n"
            "if ($adapter.Count -eq 0) { [pscustomobject]@{ Exists = $false; InterfaceGUID = ''; Servers = @() } | "
            "ConvertTo-Json -Compress; return }\n"
            "if ($adapter.Count -gt 1) { throw 'Ambiguous Windows adapter' }\n"
            "$servers = " + kV4 + " + " + kV6 + "\n"
            "[pscustomobject]@{ Exists = $true; InterfaceGUID = [string]$adapter[0].InterfaceGuid; Servers = "
            "@($servers) } | ConvertTo-Json -Compress -Depth 4\n");
}

// Compares whole scripts, so a changed blank, newline or order of statements fails here.
TEST(WindowsAdapterDnsScriptTest, WriteScriptsByVersionAndExpectation) {
  // The version 1 guard runs the IPv4 query itself. Version 2 takes the current servers from
  // $settings instead, the object it later pipes into the write.
  const std::string guardV4 = "$current = " + kV4 + " -join ','\n" +
                              "if ($current -ne (@('10.0.0.1') -join ',')) { throw 'Windows adapter DNS changed "
                              "before owned write' }\n";
  const std::string settingsV4 = "$settings = Get-DnsClientServerAddress -InterfaceIndex 7 -AddressFamily IPv4 "
                                 "-ErrorAction Stop\n";
  const std::string settingsV6 = "$settings = Get-DnsClientServerAddress -InterfaceIndex 7 -AddressFamily IPv6 "
                                 "-ErrorAction Stop\n";
  const std::string current = "$current = @($settings.ServerAddresses) -join ','\n";
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> expected;
    int64_t version;
    std::string script;
  };
  const Case cases[] = {
      {"v1 set", {"127.0.0.1", "10.0.0.2"}, std::nullopt, 1,
       kCheck + "Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses @('127.0.0.1','10.0.0.2') "
                "-ErrorAction Stop\n"},
      {"v1 guarded reset", {}, std::vector<std::string>{"10.0.0.1"}, 1,
       kCheck + guardV4 + "Set-DnsClientServerAddress -InterfaceIndex 7 -ResetServerAddresses -ErrorAction Stop\n"},
      {"v2 same IPv4: only the IPv6 fragment", {"10.0.0.1", "fd00::53"}, std::vector<std::string>{"10.0.0.1"}, 2,
       kCheck + settingsV6 + current +
           "if ($current -ne '' -and $current -ne 'fec0:0:0:ffff::1,fec0:0:0:ffff::2,fec0:0:0:ffff::3') { throw "
           "'Windows adapter DNS changed before owned write' }\n"
           "$settings | Set-DnsClientServerAddress -ServerAddresses @('fd00::53') -ErrorAction Stop\n"},
      {"v2 placeholders reset IPv6", {"127.0.0.1", "fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"},
       std::nullopt, 2,
       kCheck + settingsV4 + "$settings | Set-DnsClientServerAddress -ServerAddresses @('127.0.0.1') -ErrorAction Stop\n" +
           "; " + kCheck + settingsV6 +
           "& (Join-Path ([Environment]::SystemDirectory) 'netsh.exe') interface ipv6 set dnsservers name=7 "
           "source=dhcp | Out-Null\n"
           "if ($LASTEXITCODE -ne 0) { throw 'Windows adapter DNS reset failed' }\n"},
      {"v2 nothing to change", {"10.0.0.1"}, std::vector<std::string>{"10.0.0.1"}, 2, ""},
  };
  for (const Case& c : cases) {
    // The name goes into the failure message because the table shares one assertion.
    auto script = windowsAdapterDNSWriteScript(c.servers, c.expected, Journal(c.version));
    ASSERT_TRUE(script.ok()) << c.name << ": " << script.error().message();
    EXPECT_EQ(*script, c.script) << c.name;
  }
  // A quote can never reach a script: servers and expected entries must be addresses.
  EXPECT_EQ(windowsAdapterDNSWriteScript({"1.1.1.1'; rm x"}, std::nullopt, Journal(1)).error().message(),
            "invalid Windows IPv4 DNS server \"1.1.1.1'; rm x\"");
  // The expected list is checked as well as the servers, since its entries are also placed in the
  // script.
  EXPECT_FALSE(windowsAdapterDNSWriteScript({"1.1.1.1"}, std::vector<std::string>{"x'y"}, Journal(1)).ok());
  // Version 1 is IPv4 alone, so a valid IPv6 address is still refused.
  EXPECT_FALSE(windowsAdapterDNSWriteScript({"fd00::1"}, std::nullopt, Journal(1)).ok());
}

// Covers the shapes the parser accepts and the ones it must refuse, from a wrong type to text that
// is not JSON.
TEST(WindowsAdapterDnsParseTest, OutputsOfTheReadScript) {
  struct Case {
    const char* output;
    bool ok;
    windowsAdapterDNS want;
  };
  // The second case turns a GUID with braces and capitals into kGuid. The third has its single
  // server as a bare text, which must become a list of one. The fourth and fifth show that a bad
  // GUID or a host name fails the parse even though the JSON is well formed.
  const Case cases[] = {
      {R"({"Exists":false,"InterfaceGUID":"","Servers":[]})", true, {}},
      {R"({"Exists":true,"InterfaceGUID":"{6F1C9D3A-1B2C-4D5E-8F90-A1B2C3D4E5F6}","Servers":["10.0.0.1","fd00::1"]})",
       true, {true, kGuid, {"10.0.0.1", "fd00::1"}}},
      {R"({"Exists":true,"InterfaceGUID":"6f1c9d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6","Servers":"10.0.0.1"})", true,
       {true, kGuid, {"10.0.0.1"}}},
      {R"({"Exists":true,"InterfaceGUID":"not-a-guid","Servers":[]})", false, {}},
      {R"({"Exists":true,"InterfaceGUID":"6f1c9d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6","Servers":["dns.example"]})", false, {}},
      {R"({"Exists":"yes"})", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parseWindowsAdapterDNS(c.output);
    EXPECT_EQ(parsed.ok(), c.ok) << c.output;
    // The value is compared when success was both wanted and given; a wrong outcome is already
    // reported by the line above.
    if (parsed.ok() && c.ok) {
      EXPECT_EQ(*parsed, c.want) << c.output;
    }
  }
  // A bad GUID has its own message, without the "parse Windows adapter DNS" prefix of the other
  // failures.
  EXPECT_EQ(parseWindowsAdapterDNS(R"({"Exists":true,"InterfaceGUID":"zz","Servers":[]})").error().message(),
            "Windows DNS adapter GUID is invalid");
}

// Runs the native write against one fake adapter whose state carries over from step to step, so
// the order of the blocks below matters.
TEST(WindowsAdapterDnsNativeTest, GuardsWriteAndReadBack) {
  windowsAdapterDNS adapter{true, kGuid, {"10.0.0.1"}};
  std::vector<std::string> stages;
  int writes = 0;
  // While true, a write changes the fake adapter. Set to false, the write still reports success
  // but changes nothing, which the read-back has to notice.
  bool writeSticks = true;
  // Returns the current state of the fake, so the read after a write sees what that write stored.
  auto read = [&](int64_t) -> Result<windowsAdapterDNS> { return adapter; };
  auto write = [&](const std::string&, const std::vector<std::string>& servers) {
    ++writes;
    if (writeSticks) adapter.Servers = servers;
    return Error();
  };
  auto stage = [&](std::string_view name, Clock::time_point) { stages.emplace_back(name); };

  auto ok = windowsDNSWriteReadback({"127.0.0.1"}, std::vector<std::string>{"10.0.0.1"}, read, write, stage, Journal(1));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Servers, std::vector<std::string>{"127.0.0.1"});
  // Checked before the refused cases run, because they share this vector and those that reach the
  // first read add to it.
  EXPECT_EQ(stages, (std::vector<std::string>{"dns_write_preflight", "dns_native_write", "dns_write_verify"}));

  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> expected;
    windowsDNSState journal;
    std::string error;
  };
  // The same adapter as kGuid in another spelling; it is refused for its form before any read.
  windowsDNSState braces = Journal(1);
  braces.interface_guid = "{6F1C9D3A-1B2C-4D5E-8F90-A1B2C3D4E5F6}";
  // Well formed and normalised, so it passes the input checks and fails when compared with the
  // GUID that was read.
  windowsDNSState other = Journal(1);
  other.interface_guid = "00000000-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  const Case refused[] = {
      {"version 2", {"127.0.0.1"}, std::nullopt, Journal(2), "invalid native Windows DNS mutation"},
      {"empty list", {}, std::nullopt, Journal(1), "invalid native Windows DNS mutation"},
      {"GUID not normalised", {"127.0.0.1"}, std::nullopt, braces, "invalid native Windows DNS mutation"},
      {"IPv6 server", {"fd00::1"}, std::nullopt, Journal(1), "invalid Windows IPv4 DNS server \"fd00::1\""},
      {"other adapter", {"127.0.0.1"}, std::nullopt, other, "Windows adapter identity changed before owned DNS write"},
      {"changed since baseline", {"10.0.0.9"}, std::vector<std::string>{"10.0.0.1"}, Journal(1),
       "Windows adapter DNS changed before owned write"},
  };
  for (const Case& c : refused) {
    // Reset for each case, so the count below shows that this refusal came before the write.
    writes = 0;
    auto r = windowsDNSWriteReadback(c.servers, c.expected, read, write, stage, c.journal);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(writes, 0) << c.name;
  }
  writeSticks = false;
  auto unverified = windowsDNSWriteReadback({"10.0.0.5"}, std::nullopt, read, write, stage, Journal(1));
  EXPECT_EQ(unverified.error().message(), "native Windows DNS write could not be verified");
}

TEST(WindowsAdapterDnsNativeTest, InventoryRead) {
  // Answers LUID 42 for any index, so it confirms the row of adapter 7 and contradicts the row of
  // adapter 3, whose LUID is 41. The braces and capitals show that the GUID is normalised.
  auto identity = [](int64_t) -> Result<AdapterIdentity> { return AdapterIdentity{42, "{6F1C9D3A-1B2C-4D5E-8F90-A1B2C3D4E5F6}"}; };
  const std::vector<AdapterInventoryRow> rows = {{3, 41, {"1.1.1.1"}}, {7, 42, {"10.0.0.1", "10.0.0.2"}}};
  auto found = windowsAdapterDNSFromInventory(7, rows, identity);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (windowsAdapterDNS{true, kGuid, {"10.0.0.1", "10.0.0.2"}}));
  // Index 9 is in no row: the call succeeds and reports an absent adapter.
  auto absent = windowsAdapterDNSFromInventory(9, rows, identity);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->Exists);
  EXPECT_EQ(windowsAdapterDNSFromInventory(0, rows, identity).error().message(), "invalid Windows DNS adapter index");
  // Two rows with index 7 are refused even though they are identical.
  EXPECT_EQ(windowsAdapterDNSFromInventory(7, {rows[1], rows[1]}, identity).error().message(),
            "ambiguous Windows DNS adapter");
  // Row 3 carries LUID 41 against the 42 from the lookup.
  EXPECT_EQ(windowsAdapterDNSFromInventory(3, rows, identity).error().message(),
            "Windows DNS adapter identity changed after inventory");
  // The identity matches here, so the error comes from the IPv6 entry in the row.
  EXPECT_EQ(windowsAdapterDNSFromInventory(7, {{7, 42, {"10.0.0.1", "fd00::1"}}}, identity).error().message(),
            "invalid Windows IPv4 DNS server \"fd00::1\"");
}

}  // namespace
}  // namespace velora
