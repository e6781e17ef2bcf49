// The advanced session: how the client starts and stops the managed services of one
// connection (route sync with its RouteSyncManager, and through advanced_services.h the
// LAN gateway, its heartbeat, the LAN-pair visitor and the managed full tunnel).
//
// Order per connection: PrepareAdvancedManagers at each connect (journals of an earlier
// run are recovered before anything new is installed); the client begins its managed
// session signal when a TLS connection becomes current; StartAdvancedNetwork from the
// network set-up in place of the ordinary routes and DNS; at disconnect the client
// cancels the signal (ending the route-sync session) and then StopAdvancedNetwork stops
// the heartbeat, route sync (waiting for its final withdrawal), the visitor, the route
// manager and the gateway, in that order.
//
// Locks: the advanced lock `mu_` guards every field below. Order: the client's
// connection lock or network set-up lock, then `mu_`, then the client's own lock of its
// session signal (read through `sessionDone`). `mu_` is not held while the full tunnel is
// prepared; the route-sync thread never takes it (StopAdvancedNetwork waits for that
// thread while holding it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/foundation/config.h"
#include "desktop/foundation/keyed_log.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_session.h"
#include "desktop/tunnel/session/advanced_services.h"
#include "desktop/tunnel/session_hooks.h"

namespace velora {

class SstpClient;
class SessionNetwork;

class AdvancedSession : public ManagedSessionHooks {
 public:
  AdvancedSession(std::shared_ptr<Config> config, std::shared_ptr<const TunnelLog> log);
  ~AdvancedSession() override;

  // Binds the client whose connection and session signal the services follow.
  void Attach(const std::shared_ptr<SstpClient>& client);
  // Binds the connection's network set-up, which the managed full tunnel works through.
  void AttachNetwork(const std::shared_ptr<SessionNetwork>& network);

  Error PrepareAdvancedManagers() override;
  bool ManagesNetwork() override;
  Error StartAdvancedNetwork(PppLink& ppp, const AdvancedNetworkStart& start) override;
  Error StopAdvancedNetwork() override;
  bool HasAdvancedCleanup() override;
  bool WaitsForFullTunnelGrant() override;
  Error WaitAdvancedFullTunnelReady(PppLink& ppp) override;
  // The user's stop of LAN sharing while the VPN stays up (protected gateways only):
  // later connections of this client start neither the gateway nor its heartbeat.
  Error StopLocalLANGateway();

  // Seams, set before the first connect (tests).
  std::function<SstpConnSession()> currentConn;
  std::function<Ctx()> sessionDone;
  std::function<Result<routeSyncTunnel>(const SstpConnSession&)> tunnelOf;
  std::function<std::shared_ptr<RouteSyncManager>(const RouteSyncConfig&, const std::string& device_id)> newManager;
  routeSyncSession::Resolver resolve;
  std::function<void(routeSyncSession&)> configureSession;
  std::function<Ctx()> connectLifecycle;
  std::function<std::mutex*()> setupLock;  // the engine's network set-up lock
  std::function<std::shared_ptr<AdvancedFullTunnel>(const Config&)> newFullTunnel = NewAdvancedFullTunnel;
  AdvancedFullTunnelLimits fullTunnelLimits;

 private:
  Result<std::unique_ptr<routeSyncSession>> prepareRouteSyncLocked(const SstpConnSession& conn,
                                                                    const AdvancedNetworkStart& start);
  void startRouteSyncLocked(std::unique_ptr<routeSyncSession> session, const Ctx& session_done);
  void stopRouteSyncLocked();
  AdvancedFullTunnelStart fullTunnelStart(PppLink& ppp, const AdvancedNetworkStart& start, routeSyncSession* session,
                                          const Ctx& session_done);

  const std::shared_ptr<Config> config_;
  const std::shared_ptr<const TunnelLog> log_;
  std::mutex mu_;  // the advanced lock
  std::shared_ptr<AdvancedManagedService> gateway_;
  std::shared_ptr<AdvancedManagedService> heartbeat_;
  std::shared_ptr<AdvancedManagedService> visitor_;
  std::shared_ptr<RouteSyncManager> routeSyncManager_;
  Ctx routeSyncCancel_;
  std::thread routeSyncThread_;
  bool networkReady_ = false;
  bool localLANGatewayStopped_ = false;  // never cleared for the life of the client
  std::weak_ptr<SessionNetwork> network_;
  std::shared_ptr<AdvancedFullTunnel> fullTunnel_;  // of the current full-tunnel connection
};

}  // namespace velora
