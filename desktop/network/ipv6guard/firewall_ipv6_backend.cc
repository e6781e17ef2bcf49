/*
 * Builds the PowerShell scripts that look up, add and delete one outbound IPv6 block rule, and
 * turns the lookup's printed JSON into a windowsIPv6Rule. Each backend method that takes a name or
 * rule checks it before any script text is built, then hands one script to windowsPowerShell.
 * Lookup and deletion share the kFingerprint fragment, so both judge a rule by the same test.
 * Adding and deleting repeat their precondition inside the script that makes the change, because
 * the rule may have changed since the caller's lookup.
 */
#include "desktop/network/ipv6guard/firewall_ipv6_backend.h"

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/gateway_runner.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

// Applied to the trimmed text before parsing, so oversized output is never parsed; exactly 65536
// bytes still pass.
constexpr size_t kRuleOutputLimit = 64 * 1024;

// The rules of that name in one policy store, an empty array when there are none.
std::string StoreQuery(const char* store, const std::string& name) {
  // Only the not-found error becomes an empty result. Other failures are thrown again, so a query
  // that could not run is not mistaken for a missing rule. The outer @( ) makes .Count work for
  // zero, one or several rules.
  return std::string("@(try { Get-NetFirewallRule -PolicyStore ") + store + " -Name " + powerShellQuote(name) +
         " -ErrorAction Stop } catch { if ($_.FullyQualifiedErrorId -notlike 'CmdletizationQuery_NotFound*') { throw } })";
}
// The persistent store holds the saved rules and decides existence and ownership; the active store
// holds what is in force and feeds only the lookup's Active flag.
std::string PersistentQuery(const std::string& name) { return StoreQuery("PersistentStore", name); }
std::string ActiveQuery(const std::string& name) { return StoreQuery("ActiveStore", name); }

// Expects $r, $addresses and $ports to be set by the script text before it, and leaves $allIPv6
// and $unrestricted for the text after it. Remote prefixes are parsed and printed again so that
// different spellings of an address compare equal; an IPv4 address or an entry without a prefix
// length throws. Either ::/0 or the pair ::/1 and 8000::/1 counts as all of IPv6. $unrestricted
// also needs every other filter read here to be open, since a rule narrowed to one program or port
// would leave other traffic unblocked.
constexpr const char* kFingerprint =
    "$remoteIPv6 = @($addresses.RemoteAddress | ForEach-Object { $parts = ([string]$_).Split('/'); if ($parts.Count "
    "-ne 2) { throw 'Invalid IPv6 firewall prefix' }; $ip = [System.Net.IPAddress]::Parse($parts[0]); if "
    "($ip.AddressFamily -ne [System.Net.Sockets.AddressFamily]::InterNetworkV6) { throw 'IPv6 guard contains an IPv4 "
    "address' }; $ip.ToString().ToLowerInvariant() + '/' + $parts[1] }); $allIPv6 = (($remoteIPv6.Count -eq 1 -and "
    "$remoteIPv6[0] -eq '::/0') -or ($remoteIPv6.Count -eq 2 -and $remoteIPv6 -contains '::/1' -and $remoteIPv6 "
    "-contains '8000::/1')); $application = $r | Get-NetFirewallApplicationFilter; $service = $r | "
    "Get-NetFirewallServiceFilter; $interfaces = $r | Get-NetFirewallInterfaceFilter; $types = $r | "
    "Get-NetFirewallInterfaceTypeFilter; $security = $r | Get-NetFirewallSecurityFilter; $unrestricted = ($allIPv6 "
    "-and @($addresses.LocalAddress).Count -eq 1 -and [string]$addresses.LocalAddress -eq 'Any' -and "
    "[string]$ports.LocalPort -eq 'Any' -and [string]$ports.RemotePort -eq 'Any' -and [string]$ports.DynamicTarget "
    "-eq 'Any' -and [string]$ports.IcmpType -eq 'Any' -and [string]$application.Program -eq 'Any' -and "
    "([string]$application.Package -eq 'Any' -or [string]::IsNullOrEmpty([string]$application.Package)) -and "
    "[string]$service.Service -eq 'Any' -and @($interfaces.InterfaceAlias).Count -eq 1 -and "
    "[string]$interfaces.InterfaceAlias -eq 'Any' -and [string]$types.InterfaceType -eq 'Any' -and "
    "[string]$security.Authentication -eq 'NotRequired' -and [string]$security.Encryption -eq 'NotRequired' -and "
    "[string]$security.LocalUser -eq 'Any' -and [string]$security.RemoteUser -eq 'Any' -and "
    "[string]$security.RemoteMachine -eq 'Any'); ";

}  // namespace

// Throws at the first unmet condition and changes nothing. The last test looks for enabled
// outbound allow rules with OverrideBlockRules, because such rules win over a block rule and would
// let IPv6 through.
std::string windowsIPv6CapabilityScript() {
  return "foreach ($cmd in @('Get-NetFirewallProfile','Get-NetFirewallRule','New-NetFirewallRule',"
         "'Remove-NetFirewallRule','Get-NetFirewallAddressFilter','Get-NetFirewallPortFilter',"
         "'Get-NetFirewallApplicationFilter','Get-NetFirewallServiceFilter','Get-NetFirewallInterfaceFilter',"
         "'Get-NetFirewallInterfaceTypeFilter','Get-NetFirewallSecurityFilter')) { Get-Command $cmd -ErrorAction Stop "
         "| Out-Null }; foreach ($service in @('BFE','MpsSvc')) { if ((Get-Service $service).Status -ne 'Running') { "
         "throw 'Windows Firewall services are not running' } }; $profiles = @(Get-NetFirewallProfile -PolicyStore "
         "ActiveStore); if ($profiles.Count -ne 3 -or @($profiles | Where-Object { [string]$_.Enabled -ne 'True' -or "
         "[string]$_.AllowLocalFirewallRules -eq 'False' }).Count -ne 0) { throw 'Windows Firewall must be enabled and "
         "permit local rules on every profile for IPv6 protection' }; if (@(Get-NetFirewallRule -PolicyStore "
         "ActiveStore -Enabled True -Direction Outbound -Action Allow | Get-NetFirewallSecurityFilter | Where-Object { "
         "$_.OverrideBlockRules -eq $true }).Count -gt 0) { throw 'Firewall authenticated bypass rules prevent reliable "
         "IPv6 blocking' }";
}

// Prints the word null for no rule and one JSON object for one rule, and throws for more. The
// [string] casts make enum values print as names such as Outbound, where ConvertTo-Json would
// otherwise write numbers.
std::string windowsIPv6LookupScript(const std::string& name) {
  return "$rules = " + PersistentQuery(name) +
         "; if ($rules.Count -eq 0) { Write-Output 'null' } elseif ($rules.Count -eq 1) { $r = $rules[0]; $addresses "
         "= $r | Get-NetFirewallAddressFilter; $ports = $r | Get-NetFirewallPortFilter; " +
         kFingerprint +
         " [PSCustomObject]@{ Unrestricted = [bool]$unrestricted; Name = [string]$r.Name; Description = "
         "[string]$r.Description; Group = [string]$r.Group; Direction = [string]$r.Direction; Action = "
         "[string]$r.Action; Enabled = [string]$r.Enabled; Profile = [string]$r.Profile; RemoteAddress = "
         "@($addresses.RemoteAddress); Protocol = [string]$ports.Protocol; Active = ((" +
         ActiveQuery(name) +
         ").Count -eq 1) } | ConvertTo-Json -Compress -Depth 4 } else { throw 'Ambiguous Windows IPv6 guard' }";
}

// Only the name, description and group come from the rule; direction, action and the rest are
// fixed text. The two /1 prefixes are the halves of the IPv6 space, one of the forms the
// fingerprint accepts as complete.
std::string windowsIPv6AddScript(const windowsIPv6Rule& rule) {
  return "if ((" + PersistentQuery(rule.Name) +
         ").Count -ne 0) { throw 'Windows IPv6 guard appeared after ownership preflight' }; New-NetFirewallRule "
         "-PolicyStore PersistentStore -Name " +
         powerShellQuote(rule.Name) + " -DisplayName 'Corvel IPv6 bypass protection' -Description " +
         powerShellQuote(rule.Description) + " -Group " + powerShellQuote(rule.Group) +
         " -Direction Outbound -Action Block -Enabled True -Profile Any -RemoteAddress @('::/1','8000::/1') -Protocol "
         "Any -ErrorAction Stop | Out-Null";
}

// Needs exactly one rule, so deleting a rule that is already gone throws as well. The checked
// object $r is itself piped to the removal, and -Confirm:$false keeps PowerShell from waiting for
// an answer.
std::string windowsIPv6DeleteScript(const windowsIPv6Rule& rule) {
  return "$rules = " + PersistentQuery(rule.Name) +
         "; if ($rules.Count -ne 1) { throw 'Windows IPv6 guard changed before deletion' }; $r = $rules[0]; "
         "$addresses = $r | Get-NetFirewallAddressFilter; $ports = $r | Get-NetFirewallPortFilter; " +
         kFingerprint + " if (-not $unrestricted -or $r.Description -ne " + powerShellQuote(rule.Description) +
         " -or $r.Group -ne " + powerShellQuote(rule.Group) +
         " -or [string]$r.Direction -ne 'Outbound' -or [string]$r.Action -ne 'Block' -or [string]$r.Enabled -ne "
         "'True' -or [string]$r.Profile -ne 'Any' -or -not $allIPv6 -or [string]$ports.Protocol -ne 'Any') { throw "
         "'Windows IPv6 guard fingerprint changed' }; $r | Remove-NetFirewallRule -Confirm:$false -ErrorAction Stop";
}

// Has three outcomes: an error, success without a rule for "null", and success with a rule.
// Missing keys are no error and leave their fields at the defaults, so the caller must still
// compare the rule with the one it expects.
Result<std::optional<windowsIPv6Rule>> parseWindowsIPv6Rule(const std::string& output) {
  const std::string text = TrimmedString(output);
  if (text == "null") return std::optional<windowsIPv6Rule>();
  auto fail = [](const std::string& why) { return Errorf("parse Windows IPv6 rule: %w", Error::New(why)); };
  if (text.size() > kRuleOutputLimit) return fail("output too large");
  nlohmann::json value = jsontext::Parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("not a JSON object");
  windowsIPv6Rule rule;
  try {
    // A key that is present but not a string, null included, throws here and becomes a parse error
    // in the catch below.
    auto text_of = [&](const char* key) { return value.contains(key) ? value.at(key).get<std::string>() : std::string(); };
    rule.Name = text_of("Name");
    rule.Description = text_of("Description");
    rule.Group = text_of("Group");
    rule.Direction = text_of("Direction");
    rule.Action = text_of("Action");
    rule.Enabled = text_of("Enabled");
    rule.Profile = text_of("Profile");
    rule.Protocol = text_of("Protocol");
    if (value.contains("RemoteAddress")) {
      const nlohmann::json& list = value.at("RemoteAddress");
      // PowerShell prints a one-element array as the element itself.
      if (list.is_string()) {
        rule.RemoteAddress.push_back(list.get<std::string>());
      } else if (!list.is_null()) {
        // Throws if any element is not a string, so [1] is refused. A null list skips both
        // branches and leaves the addresses empty.
        rule.RemoteAddress = list.get<std::vector<std::string>>();
      }
    }
    if (value.contains("Active")) rule.Active = value.at("Active").get<bool>();
    if (value.contains("Unrestricted")) rule.Unrestricted = value.at("Unrestricted").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return std::optional<windowsIPv6Rule>(std::move(rule));
}

Error windowsFirewallIPv6Backend::Capability() {
  // The script's output is dropped; only success or failure matters.
  return windowsPowerShell(hooks_, windowsIPv6CapabilityScript()).error();
}

Result<std::optional<windowsIPv6Rule>> windowsFirewallIPv6Backend::Lookup(const std::string& name) {
  // The name becomes part of the script text, so it is refused before a script is built.
  if (!validWindowsIPv6RuleName(name)) return Error::New("invalid Windows IPv6 guard name");
  auto out = windowsPowerShell(hooks_, windowsIPv6LookupScript(name));
  if (!out.ok()) return out.error();
  return parseWindowsIPv6Rule(*out);
}

Error windowsFirewallIPv6Backend::Add(const windowsIPv6Rule& rule) {
  // The script always creates a block rule, so a rule asking for "Allow" has to be refused here;
  // otherwise it would be stored as something else than requested.
  if (!acceptableWindowsIPv6Rule(rule)) return Error::New("invalid Windows IPv6 rule");
  return windowsPowerShell(hooks_, windowsIPv6AddScript(rule)).error();
}

Error windowsFirewallIPv6Backend::Delete(const windowsIPv6Rule& rule) {
  // The deletion script compares against fixed values for direction, action and profile, so a rule
  // that differs in them could not be matched by it.
  if (!acceptableWindowsIPv6Rule(rule)) return Error::New("invalid Windows IPv6 rule ownership");
  return windowsPowerShell(hooks_, windowsIPv6DeleteScript(rule)).error();
}

}  // namespace velora
