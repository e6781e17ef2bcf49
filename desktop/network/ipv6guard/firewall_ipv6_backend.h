// The persistent IPv6 guard on the Windows Firewall: one rule in the persistent policy
// store, driven by NetSecurity cmdlets through the network code's "-Command" PowerShell
// runner. Every script re-checks what it touches (the rule's fingerprint is tested by
// the caller on the read-back and again inside the script that deletes it).
//
// The script texts are portable and tested as text; running them needs Windows.
// Stateless; calls are made under the guard lock.
#pragma once

#include <string>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"
#include "desktop/network/state/network_powershell.h"

namespace velora {

// The script texts (name and rule already checked by the caller).
std::string windowsIPv6CapabilityScript();
std::string windowsIPv6LookupScript(const std::string& name);
std::string windowsIPv6AddScript(const windowsIPv6Rule& rule);
std::string windowsIPv6DeleteScript(const windowsIPv6Rule& rule);

// The lookup script's output: "null" gives no rule; "parse Windows IPv6 rule: %w" for
// anything that is not one rule object.
Result<std::optional<windowsIPv6Rule>> parseWindowsIPv6Rule(const std::string& output);

class windowsFirewallIPv6Backend : public windowsIPv6GuardBackend {
 public:
  explicit windowsFirewallIPv6Backend(NetworkCommandHooks hooks) : hooks_(std::move(hooks)) {}
  Error Capability() override;
  Result<std::optional<windowsIPv6Rule>> Lookup(const std::string& name) override;
  Error Add(const windowsIPv6Rule& rule) override;
  Error Delete(const windowsIPv6Rule& rule) override;

 private:
  NetworkCommandHooks hooks_;
};

}  // namespace velora
