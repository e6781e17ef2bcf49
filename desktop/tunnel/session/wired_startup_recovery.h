// Start-up network recovery over a wired client: the one form both front ends (console
// and desktop controller) run before their first connect, so that what a crashed
// session left behind (snapshot, owned routes, owned DNS) is repaired with the client's
// own network manager.
#pragma once

#include <memory>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/tunnel/session/network_recovery.h"
#include "desktop/tunnel/session/wired_client.h"

namespace velora {

// The repair-network flag that removes pending routes whose ownership cannot be proven.
inline constexpr char kRemoveUnprovenRoutesFlag[] = "--remove-unproven-routes";

// A route that may be someone else's blocks every start until the user decides: the
// error names the command that removes it.
Error NameUnprovenRouteRepair(const Error& err);

class WiredStartupRecovery : public StartupRecoveryClient {
 public:
  // `managed` are the managed-mode hooks the client was wired with (may be null).
  WiredStartupRecovery(const WiredClient& wired, std::shared_ptr<ManagedSessionHooks> managed);

  bool hasConfig() const override { return true; }
  // False when the client's baseline is not the system recovery manager (then there is
  // nothing this process recorded that it could repair).
  bool hasNetworkManager() const override { return recovery_ != nullptr; }
  Error prepareAdvancedManagers() override;
  bool ShouldRecoverBeforeConfigLoad(bool recovery_pending) override;
  Error recoverNetworkOnStartupAfterCrash() override;
  void logStartupRecoveryCompleted() override;

 private:
  std::shared_ptr<NetworkRecoveryManager> recovery_;
  std::shared_ptr<ManagedSessionHooks> managed_;
  std::shared_ptr<const TunnelLog> log_;
};

}  // namespace velora
