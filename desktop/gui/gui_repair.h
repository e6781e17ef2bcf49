// Network repair from the window: preview or remove what earlier runs left behind.
//
// The residual-state side is one interface so the controller never depends on how the
// client finds residual routes, DNS settings and firewall objects. The default repairs
// through the network recovery manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/gui/gui_session.h"

namespace velora {

class ResidualNetworkRepair {
 public:
  virtual ~ResidualNetworkRepair() = default;
  // The actions that residual network state calls for, changing nothing.
  virtual Result<std::vector<std::string>> Preview() = 0;
  virtual Error Repair() = 0;
};

// "residual network repair is not available yet" (kept for repairs that cannot run).
extern const Error errResidualRepairUnavailable;
std::shared_ptr<ResidualNetworkRepair> defaultResidualNetworkRepair();

// Preview; for a real repair also marks start-up recovery as required in `state_dir`
// while it runs, so that a repair cut short is finished by the next connect.
std::pair<GUIRepairResult, Error> runGUIRepair(ResidualNetworkRepair& repair, bool dry_run,
                                               const std::string& state_dir);
// runGUIRepair with the default repair and the recovery-state folder.
std::pair<GUIRepairResult, Error> defaultGUIRepairNetwork(bool dry_run);

}  // namespace velora
