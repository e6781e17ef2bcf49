// GatewayService: the LAN gateway of one connection as the tunnel engine drives it,
// the manager and its heartbeat together.
//
//   Recover()  before dialing: undoes what an earlier run's journal owns.
//   Start()    once PPP has addressed the tunnel adapter: starts the gateway on that
//              interface, then, when gateway.control_url is set and the gateway is
//              enabled, the heartbeat, bound to the live TLS connection by `binding`
//              (64 lower-case hex digits of keying material exported with the label
//              "EXPORTER-sstp-gateway-health-v1", no context). Without a control URL no
//              heartbeat runs and `warn` hears why.
//   Stop()     at disconnect (reset false) or when the user stops only LAN sharing
//              (reset true): the heartbeat ends first, then the gateway cleans up.
//
// The packet paths are those of manager(): AllowsPacket for every inbound packet in
// the modes nat and routed, writeServicePacket / writeServiceReply in the service
// modes (serviceMode()).
//
// Start and Stop come from one thread at a time (the engine's set-up and teardown);
// the heartbeat runs on a thread of its own; the packet paths may run concurrently
// from the tunnel's threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/foundation/config.h"
#include "desktop/network/gateway/gateway_heartbeat.h"
#include "desktop/network/gateway/gateway_manager.h"

namespace velora {

class GatewayService {
 public:
  explicit GatewayService(const Config& config, gatewayManagerOptions options = {},
                          gatewayHeartbeatDeps heartbeat = {});
  ~GatewayService();
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  GatewayManager& manager() { return manager_; }

  Error Recover() { return manager_.Recover(); }
  Error Start(const std::string& tun, const std::string& vpn_ip, const std::string& vpn_ipv6,
              const std::function<Result<std::string>()>& binding, const std::function<void(const Error&)>& warn);
  Error Stop(bool reset);
  // The heartbeat alone, for an engine that starts it from a hook of its own after the
  // gateway (Start runs it itself): nothing without an active enabled gateway or
  // without a control URL (then `warn` hears why); a running heartbeat is replaced.
  // The heartbeat also ends with `parent` (the connection's session), when one is given.
  Error StartHeartbeat(const std::function<Result<std::string>()>& binding,
                       const std::function<void(const Error&)>& warn, const Ctx& parent = nullptr);
  // Ends the heartbeat only (the session has ended).
  void StopHeartbeat();
  bool HeartbeatRunning();

 private:
  const Config config_;
  gatewayHeartbeatDeps heartbeat_deps_;
  GatewayManager manager_;
  std::mutex mu_;
  Ctx heartbeat_ctx_;
  std::thread heartbeat_;
};

}  // namespace velora
