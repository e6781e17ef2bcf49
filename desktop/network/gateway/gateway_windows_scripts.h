// The PowerShell scripts of the Windows gateway backend. Each one guards itself: it
// re-reads what it is about to change and throws when that is not in the state the
// journal expects, so a failed guard changes nothing. Every text from outside the
// program (interface aliases, the NAT name, prefixes) enters as a single-quoted literal
// (powerShellQuote: every PowerShell single quote doubled), indexes as decimal numbers;
// the same inputs always give the same text. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace velora {

// The last boot as 100 ns ticks since the year 1, UTC, as text.
std::string windowsBootIDExpression();

// The forwarding snapshot: both interfaces (each must be exactly one IPv4 interface of
// the active store), the LAN's one preferred IPv4 address and the boot, as one JSON
// object.
std::string windowsForwardingSnapshotScript(const std::string& tun, const std::string& lan);
// Switches IPv4 forwarding on for one interface that must still have it off.
std::string windowsEnableForwardingScript(const std::string& name, int64_t index);
// Undoes the gateway's forwarding change of one interface by its phase ("pending":
// only checks that nothing changed; "changed": switches it off when on).
std::string windowsRestoreForwardingScript(const std::string& name, int64_t index, const std::string& phase);
// The capability check: the WinNAT and NetTCPIP cmdlets exist, WinNAT answers, and the
// machine has no NAT object at all.
std::string windowsGatewayPreflightScript();
// Creates the owned NAT unless any NAT object exists; `external` "" leaves the external
// prefix to WinNAT.
std::string windowsCreateNATScript(const std::string& nat_name, const std::string& source, const std::string& external);
// Checks (remove=false) or removes (remove=true) the owned NAT.
std::string windowsNATCheckScript(const std::string& nat_name, const std::string& source, const std::string& external,
                                  bool remove);
// Both stores' routes of one family as a JSON array of route-listing rows.
std::string windowsGatewayRouteScript(bool ipv6);
// The health snapshot: both interfaces with their current forwarding, the LAN's
// preferred IPv4 addresses, the IPv4 routes of both stores, every NAT object and
// static mapping, and the boot.
std::string windowsGatewayHealthScript(const std::string& tun, const std::string& lan);
// The routed mode's identity: both adapters (hidden ones included) by exact name, and
// the boot.
std::string windowsRoutedIdentityScript(const std::string& tun, const std::string& lan);
// Forwarding of one family must be on for one recorded interface.
std::string windowsRoutedForwardingScript(const std::string& name, int64_t index, bool ipv6);

}  // namespace velora
