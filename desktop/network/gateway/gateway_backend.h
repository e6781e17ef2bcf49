// What a gateway changes on the machine besides its packet filter, by platform: the
// capability preflight, the rule set (iptables chains and jumps on Linux, a pf anchor on
// macOS), the return routes of the allowed sources through the tunnel with their
// journal states, host forwarding, and the inspection of one return route.
//
// Return routes go in before the object that lets traffic through and come out after
// it; a removal that meets anything it did not create (a foreign rule in its chain, a
// route that lost its marks) leaves it and reports it. Every change to routes is
// journaled first through `save`.
//
// One backend works on one journal record for one caller at a time (the manager under
// its locks, the health check on its own copy). On Windows the work is done by guarded
// PowerShell scripts (WinNAT, per-interface forwarding, return routes) run through the
// same runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/gateway/gateway_journal.h"
#include "internal/runtime/context.h"

namespace velora {

// The command failed because what it looked for is not there: exit code 1 and one of
// the tools' "missing" texts in the output.
bool gatewayMissing(const std::string& output, const Error& error);

// The full path of a Unix system program ("iptables", "ip", "sysctl", "pfctl",
// "route"): the first of the system folders that holds it.
std::string gatewayProgram(const std::string& name);

// 50000 + (first 6 hex digits of the owner) mod 30000.
int linuxGatewayRouteMetric(const std::string& owner);

// Adds (or deletes) the return route of one allowed source through the tunnel (on
// Windows the guarded route command with the journal's ownership template).
gatewayCommand gatewayRouteCommand(const gatewayState& state, const std::string& prefix, bool remove);

// Every command the Linux or macOS rule set runs to install, in order (the preview).
Result<std::vector<gatewayCommand>> gatewayInstallPlan(const gatewayState& state);

struct gatewayRouteView {
  bool exists = false;
  std::string device;
  bool owned = false;
};

// `ip -j route show exact` output: no entry, one entry (owned when on the tunnel with
// the gateway's metric and protocol static), or ambiguous.
Result<gatewayRouteView> parseLinuxGatewayRoute(const std::string& json, const gatewayState& state,
                                                const std::string& prefix);

class gatewayBackend {
 public:
  using Save = std::function<Error()>;
  gatewayBackend(gatewayState* state, gatewayRunner* runner, Ctx ctx, Save save)
      : state_(state), runner_(runner), ctx_(std::move(ctx)), save_(std::move(save)) {}

  Error preflight();
  Error install();
  Error remove();
  Error installRoutes();
  Error removeRoutes();
  Result<gatewayRouteView> inspectRoute(const std::string& prefix);

  // The host's IPv4 forwarding ("0" or "1" after trimming) and its change.
  CommandOutput readForwarding();
  Error setForwarding(const std::string& value);
  // Routed mode: forwarding must be on for every family an allowed source uses.
  Error checkRoutedForwarding();

  // Undoes the gateway's own forwarding change (the journal's forwarding_changed).
  Error restoreForwarding();
  // Routed mode on Windows: records which adapters the gateway relies on.
  Error recordRoutedWindowsIdentity();

  // Forwarding is on, the return routes lie on the tunnel, and the live chains and jumps
  // still hold exactly the installed rules (Linux, modes other than routed).
  Error checkLinuxHealth();
  // The Windows health snapshot shows the gateway exactly as installed.
  Error checkWindowsHealth();

 private:
  CommandOutput Run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");
  CommandOutput Iptables(const std::string& table, std::vector<std::string> args);
  Result<bool> ChainExists(const std::string& table, const std::string& chain);
  Error CheckDarwinAnchor(bool must_be_empty);
  // The Windows backend (gateway_windows_backend.cc).
  CommandOutput WindowsRun(const std::string& script);
  CommandOutput WindowsReadForwarding();
  Error WindowsSetForwarding(const std::string& value);
  Error WindowsRestoreForwarding();
  Error WindowsPreflight();
  Error WindowsInstall();
  Error WindowsRemove();
  Error WindowsNATCheck(bool remove);
  Result<gatewayRouteView> WindowsInspectRoute(const std::string& prefix);
  Error WindowsRoutedForwarding(bool v6);
  bool Linux() const { return state_->spec.platform == "linux"; }
  bool Windows() const { return state_->spec.platform == "windows"; }

  gatewayState* state_;
  gatewayRunner* runner_;
  Ctx ctx_;
  Save save_;
};

}  // namespace velora
