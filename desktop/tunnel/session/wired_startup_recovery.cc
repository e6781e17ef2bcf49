/*
 * Maps the start-up recovery calls onto a wired client, repairing through the recovery baseline
 * its session network already holds. The repair call needs that baseline to be a
 * NetworkRecoveryManager, so hasNetworkManager has to be asked first.
 */
#include "desktop/tunnel/session/wired_startup_recovery.h"

#include "desktop/foundation/os/state_store.h"
#include "desktop/network/routes/route_journal.h"
#include "internal/runtime/format.h"

namespace velora {

Error NameUnprovenRouteRepair(const Error& err) {
  // Other errors pass through unchanged, so only unproven ownership gains the command hint.
  if (!err.Is(kErrUnprovenRouteOwnership)) return err;
  return Errorf("%w\nto remove it, run \"corvel repair-network %s\"", err, kRemoveUnprovenRoutesFlag);
}

// The cast gives null for any other kind of baseline, which turns recovery off.
WiredStartupRecovery::WiredStartupRecovery(const WiredClient& wired, std::shared_ptr<ManagedSessionHooks> managed)
    : recovery_(std::dynamic_pointer_cast<NetworkRecoveryManager>(wired.network->recovery())),
      managed_(std::move(managed)),
      log_(wired.log) {}

// Without managed hooks there is nothing to prepare, and the empty Error means success.
Error WiredStartupRecovery::prepareAdvancedManagers() { return managed_ ? managed_->PrepareAdvancedManagers() : Error(); }

bool WiredStartupRecovery::ShouldRecoverBeforeConfigLoad(bool recovery_pending) {
  if (!recovery_) return false;
  // Every recovery file of the state folder counts, whichever platform wrote it.
  return recovery_->ShouldRecoverBeforeConfigLoad(recovery_pending) || persistentRecoveryEvidence(recovery_->stateDir());
}

Error WiredStartupRecovery::recoverNetworkOnStartupAfterCrash() {
  log_->Key(TunnelLogLevel::kWarn, "NET", "client.startup_network_recovery_begin");
  return NameUnprovenRouteRepair(recovery_->repairResidualState(true));
}

void WiredStartupRecovery::logStartupRecoveryCompleted() {
  log_->Key(TunnelLogLevel::kInfo, "NET", "client.startup_network_recovery_completed");
}

}  // namespace velora
