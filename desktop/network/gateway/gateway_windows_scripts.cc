/*
 * Builds PowerShell text that reads, checks and changes forwarding, NAT objects and routes;
 * nothing is run here. Names and prefixes pass through Q, exact comparisons through Same, and
 * lookups of one interface through OneInterface, which leaves its result in $i for the text
 * appended after it. Snapshot scripts print one compressed JSON object whose keys must stay in
 * step with the readers that decode it. Pieces are joined without line breaks, so a piece followed
 * by another must end its own statement.
 */
#include "desktop/network/gateway/gateway_windows_scripts.h"

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"

namespace velora {
namespace {

// The result already includes the surrounding quotes, so callers must not add their own.
std::string Q(const std::string& text) { return powerShellQuote(text); }

// Case-sensitive comparison of a property with a literal.
std::string Same(const std::string& property, const std::string& literal) {
  // PowerShell's -eq ignores case, so "eth0" would match "Eth0"; the ordinal comparison keeps them
  // apart. Both arguments are pasted in as code, so the literal must be quoted already or be a
  // variable such as $name.
  return "[string]::Equals([string]" + property + "," + literal + ",[StringComparison]::Ordinal)";
}

// The one IPv4 interface of the active store with this index and exact alias, in $i.
std::string OneInterface(const std::string& name, int64_t index, const std::string& family, const char* failure) {
  // Asking for index and alias together catches an index that now belongs to another interface.
  // @() gives a usable Count for no match, one or several. The failure text goes between single
  // quotes unescaped, so it must not contain one.
  return "$i=@(Get-NetIPInterface -AddressFamily " + family + " -InterfaceIndex " + std::to_string(index) +
         " -PolicyStore ActiveStore -ErrorAction Stop|Where-Object{" + Same("$_.InterfaceAlias", Q(name)) + "});" +
         "if($i.Count -ne 1){throw '" + failure + "'};$i=$i[0];";
}

}  // namespace

std::string windowsBootIDExpression() {
  // Converting to UTC keeps a time zone change from looking like a reboot. The cast to string
  // matters because the health reader refuses a boot_id that is not text.
  return "[string]((Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction Stop).LastBootUpTime."
         "ToUniversalTime().Ticks)";
}

std::string windowsForwardingSnapshotScript(const std::string& tun, const std::string& lan) {
  // The tunnel comes first and the LAN second, and the reader compares by that position. Both
  // entries come from one listing. Anything but one match per name, or one preferred address,
  // throws before any JSON is printed.
  return "$all=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop);"
         "$entries=@();foreach($name in @(" + Q(tun) + "," + Q(lan) + ")){"
         "$m=@($all|Where-Object{" + Same("$_.InterfaceAlias", "$name") + "});"
         "if($m.Count -ne 1){throw 'Windows gateway interface identity is ambiguous'};"
         "$entries+=[ordered]@{name=$name;index=[int]$m[0].InterfaceIndex;before=[string]$m[0].Forwarding}};"
         "$addresses=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop|Where-Object{" +
         Same("$_.InterfaceAlias", Q(lan)) + " -and [string]$_.AddressState -eq 'Preferred'});"
         "if($addresses.Count -ne 1){throw 'Windows gateway requires one preferred IPv4 address on the LAN interface'};"
         "ConvertTo-Json -Depth 5 -Compress -InputObject ([ordered]@{boot_id=" + windowsBootIDExpression() +
         ";external_prefix=[string]$addresses[0].IPAddress+'/32';interfaces=@($entries)})";
}

std::string windowsEnableForwardingScript(const std::string& name, int64_t index) {
  const std::string n = std::to_string(index);
  // An interface that already forwards is an error, not a success: cleanup would otherwise switch
  // off forwarding that the gateway never switched on. Writing only to ActiveStore means the
  // setting does not survive a reboot.
  return OneInterface(name, index, "IPv4", "Forwarding changed before enabling") +
         "if([string]$i.Forwarding -ne 'Disabled'){throw 'Forwarding changed before enabling'};"
         "Set-NetIPInterface -AddressFamily IPv4 -InterfaceIndex " + n +
         " -Forwarding Enabled -PolicyStore ActiveStore -ErrorAction Stop";
}

std::string windowsRestoreForwardingScript(const std::string& name, int64_t index, const std::string& phase) {
  std::string script = OneInterface(name, index, "IPv4", "Forwarding interface changed before cleanup");
  // While the phase is pending it is unknown whether enabling took effect, so this branch changes
  // nothing: Disabled ends quietly and any other value throws.
  if (phase == "pending") {
    return script +
           "if([string]$i.Forwarding -ne 'Disabled'){throw 'An unacknowledged forwarding mutation is ambiguous; "
           "retaining it and its journal for operator recovery'}";
  }
  // Every phase other than "pending" ends up here. An interface that no longer forwards passes
  // without a change, so cleanup can be repeated.
  return script + "if([string]$i.Forwarding -eq 'Enabled'){Set-NetIPInterface -AddressFamily IPv4 -InterfaceIndex " +
         std::to_string(index) + " -Forwarding Disabled -PolicyStore ActiveStore -ErrorAction Stop}";
}

std::string windowsGatewayPreflightScript() {
  // Finding the cmdlets does not prove that WinNAT works, so Get-NetNat is also called once.
  // SilentlyContinue on the lookup lets the script throw its own message naming the missing
  // cmdlet.
  return "foreach($c in @('Get-NetNat','New-NetNat','Remove-NetNat','Get-NetNatStaticMapping','Get-NetRoute',"
         "'New-NetRoute','Remove-NetRoute','Get-NetIPInterface','Set-NetIPInterface')){"
         "if(-not (Get-Command -Name $c -ErrorAction SilentlyContinue)){throw ('Windows LAN gateway requires "
         "WinNAT/NetTCPIP; missing '+$c+'. This Windows edition or installation does not provide this capability')}};"
         "try{$nats=@(Get-NetNat -ErrorAction Stop)}catch{throw ('Windows LAN gateway requires a usable WinNAT "
         "provider; the cmdlet is present but its provider capability check failed: '+$_.Exception.Message)};"
         "if($nats.Count -ne 0){throw 'WinNAT already has an object (for example Docker/WSL/Hyper-V); refusing to "
         "replace or share it'}";
}

std::string windowsCreateNATScript(const std::string& nat_name, const std::string& source, const std::string& external) {
  // The preflight makes the same count, but another program could add a NAT afterwards, so it is
  // repeated right before New-NetNat.
  std::string script =
      "if(@(Get-NetNat -ErrorAction Stop).Count -ne 0){throw 'A NAT object appeared before installation; refusing "
      "to replace it'};New-NetNat -Name " + Q(nat_name) + " -InternalIPInterfaceAddressPrefix " + Q(source);
  // An empty external prefix must drop the whole parameter, not pass an empty value.
  if (!external.empty()) script += " -ExternalIPInterfaceAddressPrefix " + Q(external);
  return script + " -ErrorAction Stop|Out-Null";
}

std::string windowsNATCheckScript(const std::string& nat_name, const std::string& source, const std::string& external,
                                  bool remove) {
  std::string script = "$all=@(Get-NetNat -ErrorAction Stop);$owned=@($all|Where-Object{" +
                       Same("$_.Name", Q(nat_name)) + "});";
  // Removal looks only at NATs with the owned name: none left counts as done, so a retry succeeds,
  // and others are tolerated. The check instead demands that a single NAT exists in total.
  script += remove ? "if($owned.Count -eq 0){return};"
                   : "if($all.Count -ne 1){throw 'Windows NAT inventory changed'};";
  // Mappings and prefixes are tested before the removal below, so a NAT that others have altered
  // is kept. The [string] cast turns a missing external prefix into '', which matches an empty
  // external argument.
  script += "if(@(Get-NetNatStaticMapping -ErrorAction Stop|Where-Object{" + Same("$_.NatName", Q(nat_name)) +
            "}).Count -ne 0){throw 'Foreign static mappings were added to the owned NAT; retaining it'};"
            "if($owned.Count -ne 1 -or [string]$owned[0].InternalIPInterfaceAddressPrefix -ne " + Q(source) +
            " -or [string]$owned[0].ExternalIPInterfaceAddressPrefix -ne " + Q(external) +
            "){throw 'Windows NAT ownership changed; refusing to use or remove it'};";
  if (!remove) return script + "if(-not $owned[0].Active){throw 'Windows NAT is inactive'}";
  // No one can answer a prompt here, hence -Confirm:$false. The NATs are then listed again, so
  // success means the object is really gone.
  return script + "Remove-NetNat -Name " + Q(nat_name) + " -Confirm:$false -ErrorAction Stop;"
                  "if(@(Get-NetNat -ErrorAction Stop|Where-Object{" + Same("$_.Name", Q(nat_name)) +
                  "}).Count -ne 0){throw 'Windows NAT removal could not be verified; retaining journal'}";
}

std::string windowsGatewayRouteScript(bool ipv6) {
  // With -InputObject @($rows), no rows or a single row still print as an array; a pipe would
  // print one row as a bare object.
  return routeSyncWindowsCollectRoutes(ipv6 ? "IPv6" : "IPv4", {"ActiveStore", "PersistentStore"}) +
         "ConvertTo-Json -InputObject @($rows) -Depth 4 -Compress";
}

std::string windowsGatewayHealthScript(const std::string& tun, const std::string& lan) {
  // Unlike the forwarding snapshot, this reports what it finds and does not throw on a missing or
  // repeated interface or address: two matches give two entries, none gives none, and the reader
  // decides. The @() wrappers keep empty lists as arrays, which static_mappings needs to count as
  // present.
  return "$all=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop);"
         "$entries=@();foreach($name in @(" + Q(tun) + "," + Q(lan) + ")){"
         "foreach($m in @($all|Where-Object{" + Same("$_.InterfaceAlias", "$name") + "})){"
         "$entries+=[ordered]@{name=$name;index=[int]$m.InterfaceIndex;before=[string]$m.Forwarding}}};"
         "$addresses=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop|Where-Object{" +
         Same("$_.InterfaceAlias", Q(lan)) + " -and [string]$_.AddressState -eq 'Preferred'}|"
         "ForEach-Object{[string]$_.IPAddress});" +
         routeSyncWindowsCollectRoutes("IPv4", {"ActiveStore", "PersistentStore"}) +
         "$nats=@(Get-NetNat -ErrorAction Stop|ForEach-Object{[ordered]@{name=[string]$_.Name;"
         "internal_prefix=[string]$_.InternalIPInterfaceAddressPrefix;"
         "external_prefix=[string]$_.ExternalIPInterfaceAddressPrefix;active=[bool]$_.Active}});"
         "$mappings=@(Get-NetNatStaticMapping -ErrorAction Stop|ForEach-Object{[ordered]@{nat_name=[string]$_.NatName}});"
         "ConvertTo-Json -Depth 6 -Compress -InputObject ([ordered]@{boot_id=" + windowsBootIDExpression() +
         ";interfaces=@($entries);lan_addresses=@($addresses);routes=@($rows);nats=@($nats);"
         "static_mappings=@($mappings)})";
}

std::string windowsRoutedIdentityScript(const std::string& tun, const std::string& lan) {
  // Entries carry no forwarding state, since only name and index are taken from the adapter. The
  // NAT mode is printed here because adoptWindowsRoutedIdentity does not fill one in.
  return "$entries=@();foreach($name in @(" + Q(tun) + "," + Q(lan) + ")){"
         "$m=@(Get-NetAdapter -IncludeHidden -ErrorAction Stop|Where-Object{" + Same("$_.Name", "$name") + "});"
         "if($m.Count -ne 1){throw 'Ambiguous gateway interface'};"
         "$entries+=[ordered]@{name=$name;index=[int]$m[0].ifIndex}};"
         "ConvertTo-Json -Depth 4 -Compress -InputObject ([ordered]@{boot_id=" + windowsBootIDExpression() +
         ";interfaces=@($entries);nat_mode='routes-only'})";
}

std::string windowsRoutedForwardingScript(const std::string& name, int64_t index, bool ipv6) {
  // Only checks, never switches forwarding on. A missing interface and a disabled one throw the
  // same message.
  return OneInterface(name, index, ipv6 ? "IPv6" : "IPv4", "Gateway IP forwarding is disabled") +
         "if([string]$i.Forwarding -ne 'Enabled'){throw 'Gateway IP forwarding is disabled'}";
}

}  // namespace velora
