/*
 * Pins down how network scripts are started, written and read back, without running PowerShell.
 * The first tests pass a script through replaceable hooks and look at what reaches them and what
 * comes back. The later ones compare generated script text with stored fixtures, decode sample
 * output into a record, and put such records through the IPv6 acceptance check. Generation,
 * decoding and acceptance are tested separately, so a failure points at one stage.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/foundation/os/system_programs.h"
#include "desktop/network/state/network_powershell.h"
#include "desktop/network/state/physical_profile_scripts.h"

namespace velora {
namespace {

// Reads in binary mode so line endings are compared byte for byte. A fixture that cannot be opened
// yields an empty string, which then fails the comparison with the script text.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/desktop/network/state/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NetworkPowerShell, PreludeAndArguments) {
  // The 148 characters include the space after the last semicolon. Script text is appended
  // directly, so that space is what separates the two in the fourth argument below.
  EXPECT_EQ(std::string(kNetworkPowerShellPrelude).size(), 148u);
  std::vector<std::string> args = networkPowerShellArgs("Get-NetAdapter");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3],
            "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; "
            "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false); Get-NetAdapter");
}

TEST(NetworkPowerShell, InjectedPowerShellRunnerGetsTheBareScript) {
  NetworkCommandHooks hooks;
  std::string seen;
  // Kept in a variable so that the last check can compare the returned error with this very one.
  Error failure = Error::New("script failed");
  hooks.windowsPowerShellFn = [&](const std::string& script) -> Result<std::string> {
    seen = script;
    if (script == "fail") return failure;
    return std::string("out");
  };
  // With both hooks set, the PowerShell hook must win; reaching this one fails the test.
  hooks.dnsCommandFn = [](const std::string&, const std::string&, const std::vector<std::string>&) {
    ADD_FAILURE() << "the command runner must not run";
    return CommandOutput{};
  };
  EXPECT_EQ(*windowsPowerShell(hooks, "Get-NetRoute"), "out");
  // The hook sees the script as the caller wrote it; the prelude is added only on the path through
  // the command runner.
  EXPECT_EQ(seen, "Get-NetRoute");
  EXPECT_EQ(windowsPowerShell(hooks, "fail").error(), failure);
}

TEST(NetworkPowerShell, InjectedCommandRunnerGetsPowerShellByFullPath) {
  NetworkCommandHooks hooks;
  // Starting from a value that is not empty makes the later check meaningful: input becomes ""
  // only if the runner was really called with empty standard input.
  std::string program, input = "unset";
  std::vector<std::string> args;
  CommandOutput answer{"{}\r\n", Error()};
  hooks.dnsCommandFn = [&](const std::string& in, const std::string& prog, const std::vector<std::string>& a) {
    input = in;
    program = prog;
    args = a;
    return answer;
  };
  // Successful output comes back untouched, line ending included. Trimming applies to the output
  // quoted in a failure message, as the second half shows.
  EXPECT_EQ(*windowsPowerShell(hooks, "Get-NetRoute"), "{}\r\n");
  EXPECT_EQ(program, windowsSystemDirectory() + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(input, "");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[3], std::string(kNetworkPowerShellPrelude) + "Get-NetRoute");

  Error exit_status = Error::New("exit status 1");
  // The answer is captured by reference, so assigning it here changes what the same hook returns.
  // The outer spaces and the CRLF must be gone from the message.
  answer = CommandOutput{"  No active physical IPv4 default route\r\n", exit_status};
  Result<std::string> failed = windowsPowerShell(hooks, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Windows network command: exit status 1; output: No active physical IPv4 default route");
  // The message is extended, but the runner's own error must stay reachable through the wrapping,
  // so callers can still test for it.
  EXPECT_TRUE(failed.error().Is(exit_status));
}

TEST(PhysicalProfileScripts, TextsMatchTheirExpectedForms) {
  std::string v4 = windowsPhysicalProfileScript("O'Brien VPN");
  EXPECT_EQ(v4, Fixture("ipv4_profile_script_obrien.ps1"));
  // The apostrophe is doubled inside the single-quoted literal, which PowerShell reads back as
  // one: 'O''Brien VPN' means O'Brien VPN.
  EXPECT_NE(v4.find("$r.InterfaceAlias -ne 'O''Brien VPN') { $adapterDNS"), std::string::npos);
  EXPECT_EQ(windowsIPv6PhysicalProfileScript(""), Fixture("ipv6_profile_script_any.ps1"));
  // With an empty GUID the first comparison, '' -ne '', is false, so the whole condition is false
  // and no adapter is skipped.
  EXPECT_NE(windowsIPv6PhysicalProfileScript("").find("if ('' -ne '' -and ([guid]$a.InterfaceGuid).ToString() -ne ''){continue}"),
            std::string::npos);
  // A typographic quote cannot end the literal either.
  std::string sneaky = windowsPhysicalProfileScript("x\xE2\x80\x99); Remove-Item C:\\ #");
  // The bytes E2 80 99 are U+2019, which PowerShell also accepts as a single quote. It has to be
  // doubled like the plain one, or the rest of the name would run as script.
  EXPECT_NE(sneaky.find("-ne 'x\xE2\x80\x99\xE2\x80\x99); Remove-Item C:\\ #') { "), std::string::npos);
  std::string guid = windowsIPv6PhysicalProfileScript("0a1b2c3d-0000-1111-2222-333344445555");
  EXPECT_NE(guid.find("if ('0a1b2c3d-0000-1111-2222-333344445555' -ne '' -and ([guid]$a.InterfaceGuid).ToString() -ne "
                      "'0a1b2c3d-0000-1111-2222-333344445555'){continue}; "),
            std::string::npos);
}

TEST(PhysicalProfileScripts, ParsesScriptOutput) {
  // The sample ends in CRLF, as console output does; trailing white space must not count as
  // trailing data. The alias has non-ASCII characters to show that UTF-8 passes through unchanged.
  Result<windowsPhysicalProfileRecord> v4 = parseWindowsPhysicalProfile(
      R"({"InterfaceAlias":"以太网 2","InterfaceIndex":12,"InterfaceGUID":"{4D36E972-E325-11CE-BFC1-08002BE10318}",)"
      R"("IPAddress":"192.168.1.20","PrefixLength":24,"Gateway":"192.168.1.1","DHCP":"Enabled",)"
      R"("DNSServers":["192.168.1.1","fe80::1"]})"
      "\r\n");
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(v4->InterfaceAlias, "以太网 2");
  EXPECT_EQ(v4->InterfaceIndex, 12);
  EXPECT_EQ(v4->InterfaceGUID, "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(v4->PrefixLength, 24);
  EXPECT_EQ(v4->DHCP, "Enabled");
  EXPECT_EQ(v4->DNSServers, (std::vector<std::string>{"192.168.1.1", "fe80::1"}));

  Result<windowsPhysicalProfileRecord> v6 = parseWindowsPhysicalProfile(
      R"({"InterfaceAlias":"Wi-Fi","InterfaceIndex":7,"InterfaceGUID":"0a1b2c3d-0000-1111-2222-333344445555",)"
      R"("IPAddress":"2001:db8::20","Gateway":"fe80::1","DNSServers":null,"Metric":281})");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  // Nothing in this sample sets the prefix length, and DNSServers is null, so both keep their
  // defaults. Metric has no field in the record and is ignored.
  EXPECT_EQ(v6->PrefixLength, 0);
  EXPECT_TRUE(v6->DNSServers.empty());

  struct Case {
    const char* output;
    const char* message_start;
  };
  // Messages are compared by their beginning, because the JSON library words the rest. The cases
  // cover text that is not JSON, a top-level value of the wrong kind, fields of the wrong kind,
  // and a second document after the first.
  const Case bad[] = {
      {"No active physical IPv4 default route", "parse Windows physical profile: [json.exception.parse_error"},
      {"", "parse Windows physical profile: [json.exception.parse_error"},
      {"[]", "parse Windows physical profile: json: cannot unmarshal array"},
      {R"({"InterfaceIndex":"12"})", "parse Windows physical profile: json: cannot unmarshal string into field InterfaceIndex"},
      {R"({"InterfaceIndex":1.5})", "parse Windows physical profile: json: cannot unmarshal number into field InterfaceIndex"},
      {R"({"DNSServers":"1.1.1.1"})", "parse Windows physical profile: json: cannot unmarshal string into field DNSServers"},
      {R"({"a":1} {"b":2})", "parse Windows physical profile: [json.exception.parse_error"},
  };
  for (const Case& c : bad) {
    Result<windowsPhysicalProfileRecord> r = parseWindowsPhysicalProfile(c.output);
    ASSERT_FALSE(r.ok()) << c.output;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the expected text.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
  }
}

TEST(PhysicalProfileScripts, AcceptsOnlyUsableIPv6Uplinks) {
  windowsPhysicalProfileRecord good;
  good.InterfaceAlias = "Wi-Fi";
  good.InterfaceIndex = 7;
  // Spaces, braces and capitals are deliberate: the accepted uplink must carry the bare lower-case
  // form.
  good.InterfaceGUID = " {0A1B2C3D-0000-1111-2222-333344445555} ";
  // The same address as 2001:db8::20 in a longer spelling, so the check on the result proves that
  // the text is rebuilt from the parsed bytes.
  good.IPAddress = "2001:DB8:0:0::20";
  good.Gateway = "fe80::1";
  good.DNSServers = {"2001:4860:4860::8888"};
  Result<WindowsIPv6Uplink> uplink = acceptWindowsIPv6ProfileRecord(good, "");
  ASSERT_TRUE(uplink.ok());
  EXPECT_EQ(uplink->InterfaceGUID, "0a1b2c3d-0000-1111-2222-333344445555");
  EXPECT_EQ(uplink->IPv6Address, "2001:db8::20");
  EXPECT_EQ(uplink->IPv6Router, "fe80::1");
  // The wanted GUID goes through the same normalisation, so braces on either side do not prevent a
  // match.
  EXPECT_TRUE(acceptWindowsIPv6ProfileRecord(good, "{0a1b2c3d-0000-1111-2222-333344445555}").ok());

  // Works on a copy of the good record, so a rejected case can be blamed on the one field it
  // changes.
  auto with = [&](auto change) {
    windowsPhysicalProfileRecord r = good;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    windowsPhysicalProfileRecord record;
    const char* wanted;
    bool accepted;
  };
  // The accepted cases mark the edges of the rule: a unique local address and a global gateway
  // both pass. The last case leaves the record intact and differs only in the wanted GUID.
  const Case cases[] = {
      {"unique local address", with([](auto& r) { r.IPAddress = "fd00::5"; }), "", true},
      {"global gateway", with([](auto& r) { r.Gateway = "2001:db8::1"; }), "", true},
      {"link-local address", with([](auto& r) { r.IPAddress = "fe80::1"; }), "", false},
      {"loopback", with([](auto& r) { r.IPAddress = "::1"; }), "", false},
      {"multicast", with([](auto& r) { r.IPAddress = "ff02::1"; }), "", false},
      {"unspecified", with([](auto& r) { r.IPAddress = "::"; }), "", false},
      {"IPv4-mapped", with([](auto& r) { r.IPAddress = "::ffff:192.0.2.1"; }), "", false},
      {"IPv4", with([](auto& r) { r.IPAddress = "192.0.2.1"; }), "", false},
      {"unspecified gateway", with([](auto& r) { r.Gateway = "::"; }), "", false},
      {"no gateway", with([](auto& r) { r.Gateway = ""; }), "", false},
      {"no index", with([](auto& r) { r.InterfaceIndex = 0; }), "", false},
      {"no alias", with([](auto& r) { r.InterfaceAlias = ""; }), "", false},
      {"zero GUID", with([](auto& r) { r.InterfaceGUID = "00000000-0000-0000-0000-000000000000"; }), "", false},
      {"malformed GUID", with([](auto& r) { r.InterfaceGUID = "0a1b2c3d"; }), "", false},
      {"another adapter", good, "11111111-0000-1111-2222-333344445555", false},
  };
  for (const Case& c : cases) {
    Result<WindowsIPv6Uplink> r = acceptWindowsIPv6ProfileRecord(c.record, c.wanted);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid Windows IPv6 physical profile") << c.name;
    }
  }
}

}  // namespace
}  // namespace velora
