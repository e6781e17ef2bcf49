/*
 * Pins the exact text of PowerShell commands, quoting, program paths, command lines, failure
 * messages and the JSON form. Nothing is executed: each test compares built strings with literals
 * or with windowsSystemDirectory. An intended change of format must therefore be made here too.
 */
#include "desktop/foundation/os/gateway_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/foundation/os/gateway_command_json.h"
#include "desktop/foundation/os/system_programs.h"

namespace velora {
namespace {

TEST(GatewayPowerShell, BuildsTheHiddenEncodedCommand) {
  gatewayCommand cmd = gatewayPowerShell("C:\\Windows\\System32", "Get-NetAdapter");
  EXPECT_EQ(cmd.Program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(cmd.Args.size(), 5u);
  EXPECT_EQ(cmd.Args[0], "-NoLogo");
  EXPECT_EQ(cmd.Args[1], "-NoProfile");
  EXPECT_EQ(cmd.Args[2], "-NonInteractive");
  EXPECT_EQ(cmd.Args[3], "-EncodedCommand");
  // Covers the prelude as well as the script, so a change to kGatewayPowerShellPrelude alters this
  // literal and the one in the next test.
  EXPECT_EQ(cmd.Args[4],
            "JABFAHIAcgBvAHIAQQBjAHQAaQBvAG4AUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwB0AG8AcAAnADsAJABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnADsAWwBDAG8AbgBzAG8AbABlAF0AOgA6AE8AdQB0AHAAdQB0AEUAbgBjAG8AZABpAG4AZwA9AFsAUwB5AHMAdABlAG0ALgBUAGUAeAB0AC4AVQBUAEYAOABFAG4AYwBvAGQAaQBuAGcAXQA6ADoAbgBlAHcAKAAkAGYAYQBsAHMAZQApADsARwBlAHQALQBOAGUAdABBAGQAYQBwAHQAZQByAA==");
  EXPECT_TRUE(cmd.Input.empty());
}

TEST(GatewayPowerShell, NonAsciiScriptsTravelAsUtf16) {
  // Chinese adapter name and a character outside the basic plane (a surrogate pair).
  EXPECT_EQ(encodePowerShellCommand("Rename-NetAdapter -Name '以太网 2' -NewName 'x'; '😀'"),
            "JABFAHIAcgBvAHIAQQBjAHQAaQBvAG4AUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwB0AG8AcAAnADsAJABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnADsAWwBDAG8AbgBzAG8AbABlAF0AOgA6AE8AdQB0AHAAdQB0AEUAbgBjAG8AZABpAG4AZwA9AFsAUwB5AHMAdABlAG0ALgBUAGUAeAB0AC4AVQBUAEYAOABFAG4AYwBvAGQAaQBuAGcAXQA6ADoAbgBlAHcAKAAkAGYAYQBsAHMAZQApADsAUgBlAG4AYQBtAGUALQBOAGUAdABBAGQAYQBwAHQAZQByACAALQBOAGEAbQBlACAAJwDlTipZUX8gADIAJwAgAC0ATgBlAHcATgBhAG0AZQAgACcAeAAnADsAIAAnAD3YAN4nAA==");
}

TEST(PowerShellQuote, DoublesEveryKindOfSingleQuote) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some literals are split before "b" because a hex escape takes every hex digit that follows:
  // \x98b would be read as one escape.
  const Case cases[] = {
      {"", "''"},
      {"Ethernet 2", "'Ethernet 2'"},
      {"O'Brien VPN", "'O''Brien VPN'"},
      {"a\xE2\x80\x98" "b", "'a\xE2\x80\x98\xE2\x80\x98" "b'"},      // U+2018
      {"\xE2\x80\x99; rm", "'\xE2\x80\x99\xE2\x80\x99; rm'"},          // U+2019
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"\xE2\x80\x9C\"", "'\xE2\x80\x9C\"'"},  // double quotes are plain text in a single-quoted literal
      {"以太网", "'以太网'"},
  };
  for (const Case& c : cases) EXPECT_EQ(powerShellQuote(c.in), c.out) << c.in;
}

TEST(SystemPrograms, AreNamedByFullPath) {
  EXPECT_EQ(windowsSystemProgram("D:\\Win\\System32", "netsh.exe"), "D:\\Win\\System32\\netsh.exe");
  // A folder that already ends in a backslash gets no second one.
  EXPECT_EQ(windowsSystemProgram("D:\\Win\\System32\\", "route.exe"), "D:\\Win\\System32\\route.exe");
  // Compared with windowsSystemDirectory rather than a fixed folder, so the result does not depend
  // on where the system is installed.
  EXPECT_EQ(windowsNetPath(), windowsSystemDirectory() + "\\net.exe");
  EXPECT_EQ(windowsPowerShellPath(), windowsSystemDirectory() + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(SystemPrograms, CommandLinesSurviveTheRuntimeSplit) {
  EXPECT_EQ(windowsCommandLine("C:\\Windows\\System32\\netsh.exe", {"interface", "ipv4", "show", "route"}),
            "C:\\Windows\\System32\\netsh.exe interface ipv4 show route");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\x.exe", {"", "a b", "say \"hi\"", "C:\\dir\\", "a\\\\\"b"}),
            "\"C:\\Program Files\\x.exe\" \"\" \"a b\" \"say \\\"hi\\\"\" C:\\dir\\ \"a\\\\\\\\\\\"b\"");
  // Here the closing quote follows the backslash, so it is doubled; a single one would escape that
  // quote and leave the argument open.
  EXPECT_EQ(windowsCommandLine("p", {"trailing slash\\"}), "p \"trailing slash\\\\\"");
}

TEST(CommandFailure, NamesTheCommandCauseAndTrimmedOutput) {
  Error cause = Error::New("exit status 1");
  gatewayCommand cmd{"C:\\x\\netsh.exe", {"a", "b c"}, ""};
  Error err = commandFailure(cmd, cause, "  \r\nAccess is denied.\r\n");
  EXPECT_EQ(err.message(), "C:\\x\\netsh.exe [a b c]: exit status 1 (Access is denied.)");
  EXPECT_TRUE(err.Is(cause));
  // Brackets and parentheses stay even with no arguments and no output, so the message keeps one
  // shape.
  EXPECT_EQ(commandFailure({"p", {}, ""}, cause, "").message(), "p []: exit status 1 ()");
}

TEST(GatewayCommandJson, KeysAndOmittedInput) {
  // nlohmann::json sorts object keys by default, so "args" comes before "program" although to_json
  // sets them the other way round.
  EXPECT_EQ(nlohmann::json(gatewayCommand{"C:\\x\\netsh.exe", {"a", "b"}, ""}).dump(),
            R"({"args":["a","b"],"program":"C:\\x\\netsh.exe"})");
  EXPECT_EQ(nlohmann::json(gatewayCommand{"p", {}, "in"}).dump(), R"({"args":[],"program":"p","stdin":"in"})");
}

}  // namespace
}  // namespace velora
