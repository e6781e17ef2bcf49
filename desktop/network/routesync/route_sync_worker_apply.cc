// The route worker's place in one Apply of RouteSyncManager on Windows: which commands
// it may run, when it is used, and the listing that reads the active store natively
// while it or the default runner serves the manager.
#include <set>

#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "desktop/network/routesync/route_sync_worker_runner.h"

namespace velora {

std::vector<gatewayCommand> routeSyncWorkerCapability(const routeSyncState& state,
                                                      const std::vector<routeSyncPrefix>& wanted) {
  std::vector<gatewayCommand> allowed{routeSyncWindowsPersistentListing()};
  if (!state.VPNIPv6.empty()) allowed.push_back(routeSyncWindowsTwoStoreListing(true));
  std::set<std::string> prefixes;
  for (const routeSyncPrefix& p : wanted) prefixes.insert(p.text);
  for (const auto& [text, status] : state.Routes) prefixes.insert(text);
  for (const std::string& prefix : prefixes) {
    allowed.push_back(routeSyncWindowsMutation(state, prefix, false));
    allowed.push_back(routeSyncWindowsMutation(state, prefix, true));
  }
  return allowed;
}

bool RouteSyncManager::nativeListing() const {
  return platform == "windows" && (dynamic_cast<gatewayExecRunner*>(runner.get()) != nullptr ||
                                   dynamic_cast<routeSyncWindowsApplyRunner*>(runner.get()) != nullptr);
}

std::optional<routeSyncApplyRunner> RouteSyncManager::newWindowsApplyRunner(const Ctx& ctx,
                                                                           const std::vector<routeSyncPrefix>& wanted) {
  if (platform != "windows" || !state_ || dynamic_cast<gatewayExecRunner*>(runner.get()) == nullptr) {
    return std::nullopt;
  }
  auto worker = std::make_shared<routeSyncWindowsApplyRunner>(
      ctx, routeSyncWorkerCapability(*state_, wanted),
      [this](const std::string& stage, Clock::time_point start) { logTiming(stage, start); });
  return routeSyncApplyRunner{worker, [worker] { return worker->Close(); }};
}

}  // namespace velora
