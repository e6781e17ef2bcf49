// The LAN gateway of a client as its connections use it: one GatewayService per client
// configuration, shared by the three places that need it:
//   - the advanced session's gateway service (Recover at each connect, Start once the
//     adapter is addressed, Stop at disconnect, the user's local stop),
//   - the advanced session's heartbeat (bound to the live TLS connection),
//   - the tunnel's packet paths (GatewayHooks: the inbound filter of the modes nat and
//     routed, the service paths of the modes nat_services and paired_services).
// They find the one service through `sharedGatewayService` by the configuration object
// they are all given (the client's, which outlives them).
#pragma once

#include <memory>
#include <string>

#include "desktop/foundation/config.h"
#include "desktop/foundation/keyed_log.h"
#include "desktop/network/gateway/gateway_service.h"
#include "desktop/tunnel/session/advanced_services.h"
#include "desktop/tunnel/session_hooks.h"

namespace velora {

class TlsConn;

// Whether the configuration names a gateway the client must look after: enabled, or a
// journal to recover (gateway.state_file set).
bool gatewayServiceConfigured(const Config& config);

// The gateway service of `config` (the same object for as long as anyone holds it).
std::shared_ptr<GatewayService> sharedGatewayService(const Config& config);

// The session binding of the gateway heartbeat: 32 bytes of keying material exported
// with "EXPORTER-sstp-gateway-health-v1" and no context, as 64 lower-case hex digits.
Result<std::string> gatewaySessionBinding(const TlsConn* conn);

// The advanced session's gateway service.
class AdvancedGateway : public AdvancedManagedService {
 public:
  explicit AdvancedGateway(std::shared_ptr<GatewayService> service) : service_(std::move(service)) {}

  Error Recover() override { return service_->Recover(); }
  Error Start(const AdvancedServiceStart& start) override;
  // Disconnect: the gateway cleans up, the manager is kept for the next connection.
  Error Stop() override { return service_->manager().Stop(false); }
  bool Active() const override { return service_->manager().IsActive(); }

  // "nat_services" or "paired_services": the gateway the user may stop on a live session.
  bool Protected() const;
  // The user's stop of LAN sharing on a live session (the heartbeat is the caller's).
  Error StopLocal() { return service_->manager().Stop(true); }

 private:
  std::shared_ptr<GatewayService> service_;
};

// The advanced session's gateway heartbeat.
class AdvancedGatewayHeartbeat : public AdvancedManagedService {
 public:
  explicit AdvancedGatewayHeartbeat(std::shared_ptr<GatewayService> service) : service_(std::move(service)) {}

  Error Recover() override { return Error(); }
  // Bound to `start.connection`, ended with `start.session_done`; warnings go to
  // `start.log`.
  Error Start(const AdvancedServiceStart& start) override;
  Error Stop() override {
    service_->StopHeartbeat();
    return Error();
  }
  bool Active() const override { return service_->HeartbeatRunning(); }

 private:
  std::shared_ptr<GatewayService> service_;
};

// The tunnel's packet paths through the gateway service of `config`; none when the
// configuration names no gateway.
std::shared_ptr<GatewayHooks> NewGatewayPacketHooks(const Config& config);

}  // namespace velora
