/*
 * Connects a client's sessions and packet paths to one gateway service per configuration object.
 * The registry behind it holds weak references, so the users own the service and it goes away with
 * the last of them. Packet calls and the gateway's start pass straight to the service's manager.
 * The heartbeat's start first settles whether there is anything to report, then hands the service
 * two callbacks: one derives the session binding from the TLS connection, the other logs failures.
 */
#include "desktop/tunnel/session/advanced_gateway.h"

#include <map>
#include <mutex>

#include "internal/netio/tls_conn.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

using L = TunnelLogLevel;

bool serviceModeName(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

// The packet paths of the tunnel over the gateway service. The mode is fixed with the
// manager, so ServiceMode never takes a lock.
class GatewayPacketHooks : public GatewayHooks {
 public:
  // The mode is read through service_ because the parameter has been moved from by then. This
  // relies on service_ being declared before service_mode_, since members are initialised in
  // declaration order.
  explicit GatewayPacketHooks(std::shared_ptr<GatewayService> service)
      : service_(std::move(service)), service_mode_(service_->manager().serviceMode()) {}

  bool AllowsPacket(std::span<const uint8_t> ip_packet) override { return service_->manager().AllowsPacket(ip_packet); }
  std::pair<bool, Error> WriteServiceReply(std::span<const uint8_t> ip_packet, const std::function<Error()>& write,
                                           const std::function<bool()>& current) override {
    return service_->manager().writeServiceReply(ip_packet, write, current);
  }
  bool ServiceMode() override { return service_mode_; }
  Error WriteServicePacket(std::span<const uint8_t> ip_packet, const std::function<Error()>& write,
                           const std::function<bool()>& current) override {
    return service_->manager().writeServicePacket(ip_packet, write, current);
  }

 private:
  const std::shared_ptr<GatewayService> service_;
  const bool service_mode_;
};

}  // namespace

bool gatewayServiceConfigured(const Config& config) {
  return config.Gateway.Enabled || !config.Gateway.StateFile.empty();
}

std::shared_ptr<GatewayService> sharedGatewayService(const Config& config) {
  // Keyed by the configuration object: a client's hooks and services all hold the
  // client's one configuration. Entries whose service has gone are dropped on the way.
  static std::mutex mu;
  // The key is an address, so a configuration must outlive the holders of its service: another
  // object placed at the same address would otherwise be given the old service.
  static std::map<const Config*, std::weak_ptr<GatewayService>> services;
  std::lock_guard lock(mu);
  for (auto it = services.begin(); it != services.end();) {
    it = it->second.expired() ? services.erase(it) : std::next(it);
  }
  // operator[] adds an empty entry for a new key; its lock() yields null and the code goes on to
  // create the service. The lookup and the creation share one lock, so two callers cannot make two
  // services.
  if (auto live = services[&config].lock()) return live;
  auto made = std::make_shared<GatewayService>(config);
  services[&config] = made;
  return made;
}

Result<std::string> gatewaySessionBinding(const TlsConn* conn) {
  if (!conn) return Error::New("gateway heartbeat requires a current TLS tunnel");
  if (!conn->HandshakeComplete()) return Error::New("gateway heartbeat requires a completed TLS handshake");
  Result<std::vector<uint8_t>> material = conn->ExportKeyingMaterial("EXPORTER-sstp-gateway-health-v1", 32);
  // The length is checked as well as the outcome, because the receiver expects a binding of fixed
  // size.
  if (!material.ok() || material->size() != 32) return Error::New("TLS session cannot bind gateway health reports");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : *material) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

Error AdvancedGateway::Start(const AdvancedServiceStart& start) {
  return service_->manager().Start(start.adapter_name, start.local_ipv4, start.adapter_ipv6, start.log);
}

bool AdvancedGateway::Protected() const { return serviceModeName(service_->manager().config().Mode); }

Error AdvancedGatewayHeartbeat::Start(const AdvancedServiceStart& start) {
  const GatewayConfig& gateway = service_->manager().config();
  // A heartbeat with nothing to do counts as success, here and in the cases below, so that it does
  // not fail the connection's set-up.
  if (!gateway.Enabled) return Error();
  // A service gateway without grants serves nothing, so it has nothing to report.
  if (serviceModeName(gateway.Mode) && gateway.ServiceGrants.empty()) return Error();
  if (gateway.ControlURL.empty()) {
    if (start.log) {
      start.log->Raw(L::kWarn, "NET", "%s",
                     "未配置 gateway.control_url，不发送网关健康心跳；受管路由不会获得转发租约");
    }
    return Error();
  }
  if (!start.session_done) return Error::New("gateway heartbeat cannot start before the VPN network is ready");
  // The binding callback holds the connection strongly, so the object still exists whenever the
  // callback runs. The log is held weakly: the heartbeat does not prolong its life, and a warning
  // is dropped once it has gone.
  std::shared_ptr<TlsConn> conn = start.connection.conn;
  std::weak_ptr<const TunnelLog> log = start.log;
  return service_->StartHeartbeat(
      [conn] { return gatewaySessionBinding(conn.get()); },
      [log](const Error& err) {
        auto l = log.lock();
        if (!l) return;
        // The service wraps the tick's failure; the line carries the failure itself.
        const Error& cause = err.causes().empty() ? err : err.causes().front();
        l->Raw(L::kWarn, "NET", "网关健康心跳未确认，服务器租约将停止续期: %v", cause);
      },
      start.session_done);
}

std::shared_ptr<GatewayHooks> NewGatewayPacketHooks(const Config& config) {
  if (!gatewayServiceConfigured(config)) return nullptr;
  return std::make_shared<GatewayPacketHooks>(sharedGatewayService(config));
}

}  // namespace velora
