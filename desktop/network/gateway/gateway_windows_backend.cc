// The Windows half of gatewayBackend: WinNAT, per-interface forwarding and return routes,
// each change made by a script that re-reads its object first and refuses when the
// object is not as the journal expects. A failed guard changes nothing and leaves the
// journal for the next recovery.
#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_windows_health.h"
#include "desktop/network/gateway/gateway_windows_scripts.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {

CommandOutput gatewayBackend::WindowsRun(const std::string& script) {
  return runner_->Run(ctx_, gatewayPowerShell(script));
}

// Reads the current forwarding and lets adoptWindowsForwardingSnapshot check it against the
// journal record. The adoption may fill state_ in memory, but this method does not save it; a
// caller that changes the system must do so.
CommandOutput gatewayBackend::WindowsReadForwarding() {
  CommandOutput out = WindowsRun(windowsForwardingSnapshotScript(state_->spec.tun, state_->spec.config.LANInterface));
  if (out.error) return {"", out.error};
  Result<std::string> forwarding = adoptWindowsForwardingSnapshot(state_, out.output);
  if (!forwarding.ok()) return {"", forwarding.error()};
  return {*forwarding, Error()};
}

// Accepts "1" alone, because a single value cannot say which of the two interfaces was off before.
// Turning forwarding back off goes through WindowsRestoreForwarding.
Error gatewayBackend::WindowsSetForwarding(const std::string& value) {
  if (value != "1") return Error::New("Windows forwarding restoration requires its per-interface snapshot");
  // This read has to come before the record is decoded, as the first read is what creates the
  // record.
  if (Error err = WindowsReadForwarding().error) return err;
  Result<windowsGatewayState> record = windowsGatewayRecord(*state_);
  if (!record.ok()) return record.error();
  for (windowsGatewayInterface& i : record->interfaces) {
    // Forwarding that was already on is not the gateway's to undo, so it gets no phase and
    // restoration passes over it.
    if (i.before == "Enabled") continue;
    // The intent reaches the journal before the system changes. If the process dies between the
    // script and the next save, "pending" tells recovery that the change may have happened.
    i.phase = "pending";
    setWindowsGatewayRecord(state_, *record);
    if (Error err = save_()) return err;
    if (Error err = WindowsRun(windowsEnableForwardingScript(i.name, i.index)).error) return err;
    i.phase = "changed";
    setWindowsGatewayRecord(state_, *record);
    if (Error err = save_()) return err;
  }
  return {};
}

// Undoes the interfaces one by one and goes on after a failure, so one stuck adapter does not keep
// the other forwarding. The failures are joined into one error.
Error gatewayBackend::WindowsRestoreForwarding() {
  if (Error err = WindowsReadForwarding().error) return err;
  Result<windowsGatewayState> record = windowsGatewayRecord(*state_);
  if (!record.ok()) return record.error();
  std::vector<Error> failures;
  for (windowsGatewayInterface& i : record->interfaces) {
    // An empty phase means nothing was changed and "restored" means it was already undone, which
    // makes a repeated call harmless.
    if (i.before == "Enabled" || (i.phase != "pending" && i.phase != "changed")) continue;
    // The phase goes to the script because "changed" is a confirmed change while "pending" is not.
    // On failure the phase stays as it was, so a later call tries again.
    if (Error err = WindowsRun(windowsRestoreForwardingScript(i.name, i.index, i.phase)).error) {
      failures.push_back(err);
      continue;
    }
    i.phase = "restored";
    setWindowsGatewayRecord(state_, *record);
    if (Error err = save_()) failures.push_back(err);
  }
  return Error::Join(failures);
}

Error gatewayBackend::WindowsPreflight() {
  // The count is checked first since it needs no script; two sources are refused before PowerShell
  // starts.
  if (state_->spec.config.AllowedSources.size() != 1) {
    return Error::New(
        "Windows WinNAT supports one internal source prefix; configure exactly one allowed_sources CIDR");
  }
  if (Error err = validateWindowsGatewayState(*state_)) return err;
  if (Error err = WindowsRun(windowsGatewayPreflightScript()).error) {
    return Errorf("Windows LAN gateway capability check failed: %w", err);
  }
  return {};
}

// Serves both installation and removal: with remove false it verifies the NAT, with true it is the
// removal step. Name, source and external prefix are all handed over, so the script can compare
// the object with the journal.
Error gatewayBackend::WindowsNATCheck(bool remove) {
  Result<windowsGatewayState> record = windowsGatewayRecord(*state_);
  if (!record.ok()) return record.error();
  const std::vector<std::string>& sources = state_->spec.config.AllowedSources;
  if (sources.size() != 1) return Error::New("Windows gateway requires exactly one internal source prefix");
  return WindowsRun(windowsNATCheckScript(windowsGatewayNATName(state_->owner), sources[0],
                                          windowsExpectedExternalPrefix(*record), remove))
      .error;
}

Error gatewayBackend::WindowsInstall() {
  // The order matters: the read supplies or confirms the record used below, and the return routes
  // are in place before the NAT is created.
  if (Error err = WindowsReadForwarding().error) return err;
  if (Error err = installRoutes()) return err;
  Result<windowsGatewayState> record = windowsGatewayRecord(*state_);
  if (!record.ok()) return record.error();
  const std::vector<std::string>& sources = state_->spec.config.AllowedSources;
  if (sources.size() != 1) return Error::New("Windows gateway requires exactly one internal source prefix");
  // An internal-only NAT is created without an external prefix, even though the record may hold
  // the LAN address in external_prefix.
  const std::string external =
      record->nat_mode != kWindowsNATInternalOnly ? record->external_prefix : std::string();
  if (Error err = WindowsRun(windowsCreateNATScript(windowsGatewayNATName(state_->owner), sources[0], external)).error) {
    return err;
  }
  return WindowsNATCheck(false);
}

Error gatewayBackend::WindowsRemove() {
  if (Error err = validateWindowsGatewayState(*state_)) return err;
  // A changed boot or interface identity stops removal here, before an object is deleted. The NAT
  // goes next and the routes last; if the NAT step fails, the routes stay.
  if (Error err = WindowsReadForwarding().error) return err;
  if (Error err = WindowsNATCheck(true)) return err;
  return removeRoutes();
}

// Finds the one row for prefix and reports whether it exists, its device and whether it carries
// the gateway's marks. The comparison is by text, so prefix must be spelled as routeSyncPrefixText
// writes it.
Result<gatewayRouteView> gatewayBackend::WindowsInspectRoute(const std::string& prefix) {
  std::optional<netaddr::IPPrefix> parsed = netaddr::ParseIPPrefix(prefix);
  if (!parsed) return Errorf("invalid return route prefix %q", prefix);
  CommandOutput out = WindowsRun(windowsGatewayRouteScript(!parsed->addr.is4));
  if (out.error) return out.error;
  Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncWindowsRoutes(out.output);
  if (!rows.ok()) return rows.error();
  const routeSyncOSRoute* match = nullptr;
  for (const routeSyncOSRoute& r : *rows) {
    if (routeSyncPrefixText(r.Prefix) != prefix) continue;
    // The same prefix in the active and the persistent store gives two rows, and picking either
    // could misjudge ownership.
    if (match) return Error::New("ambiguous active/persistent Windows return route");
    match = &r;
  }
  // A missing route is a normal answer, not an error.
  if (!match) return gatewayRouteView{};
  return gatewayRouteView{true, match->Device,
                          routeSyncWindowsOwnedRow(windowsGatewayRouteState(*state_), *match)};
}

// Checks one address family on each recorded interface and stops at the first failure. The caller
// calls it once per family in use.
Error gatewayBackend::WindowsRoutedForwarding(bool v6) {
  Result<windowsGatewayState> record = windowsGatewayRecord(*state_);
  if (!record.ok()) return record.error();
  for (const windowsGatewayInterface& i : record->interfaces) {
    if (Error err = WindowsRun(windowsRoutedForwardingScript(i.name, i.index, v6)).error) return err;
  }
  return {};
}

// The routed counterpart of WindowsReadForwarding: it records who the interfaces are without a
// forwarding value to restore. It changes state_ and leaves saving to the caller.
Error gatewayBackend::recordRoutedWindowsIdentity() {
  CommandOutput out = WindowsRun(windowsRoutedIdentityScript(state_->spec.tun, state_->spec.config.LANInterface));
  if (out.error) return out.error;
  return adoptWindowsRoutedIdentity(state_, out.output);
}

Error gatewayBackend::checkWindowsHealth() {
  if (Error err = validateWindowsGatewayState(*state_)) return err;
  if (state_->spec.config.AllowedSources.size() != 1) {
    return Error::New("Windows gateway requires exactly one internal source prefix");
  }
  // One script collects the whole inventory, so routes, NAT and interfaces are judged from a
  // single reading.
  CommandOutput out = WindowsRun(windowsGatewayHealthScript(state_->spec.tun, state_->spec.config.LANInterface));
  if (out.error) return Errorf("cannot read Windows gateway health: %w", out.error);
  return validateWindowsGatewayHealthSnapshot(*state_, out.output);
}

}  // namespace velora
