/*
 * Couples the gateway manager's life to that of a heartbeat thread. Start brings the manager up
 * before the heartbeat, and Stop and the destructor end the thread before the manager goes away.
 * The mutex guards the heartbeat's context and thread handle, which starting, stopping and
 * querying share.
 */
#include "desktop/network/gateway/gateway_service.h"

#include "internal/runtime/format.h"

namespace velora {

GatewayService::GatewayService(const Config& config, gatewayManagerOptions options, gatewayHeartbeatDeps heartbeat)
    : config_(config), heartbeat_deps_(std::move(heartbeat)), manager_(config.Gateway, std::move(options)) {
  // This default calls into manager_, so the thread must be joined before the members are
  // destroyed; the destructor does that.
  if (!heartbeat_deps_.health) {
    heartbeat_deps_.health = [this](const Ctx& ctx) { return manager_.Health(ctx); };
  }
}

GatewayService::~GatewayService() { StopHeartbeat(); }

Error GatewayService::Start(const std::string& tun, const std::string& vpn_ip, const std::string& vpn_ipv6,
                            const std::function<Result<std::string>()>& binding,
                            const std::function<void(const Error&)>& warn) {
  if (Error err = manager_.Start(tun, vpn_ip, vpn_ipv6)) return err;
  // If this fails, its error is returned with the manager still started, so the caller still has
  // to call Stop.
  return StartHeartbeat(binding, warn);
}

Error GatewayService::StartHeartbeat(const std::function<Result<std::string>()>& binding,
                                     const std::function<void(const Error&)>& warn, const Ctx& parent) {
  const GatewayConfig& gateway = manager_.config();
  if (!gateway.Enabled || !manager_.IsActive()) return {};
  if (gateway.ControlURL.empty()) {
    if (warn) {
      warn(Error::New("gateway.control_url is not configured: no gateway health heartbeat is sent and managed routes "
                      "get no forwarding lease"));
    }
    return {};
  }
  auto bound = binding ? binding() : Result<std::string>(Error::New("gateway heartbeat requires a current TLS tunnel"));
  if (!bound.ok()) return bound.error();
  gatewayHeartbeatDeps deps = heartbeat_deps_;
  if (gateway.Mode == "paired_services" && !deps.paired) deps.paired = manager_.pairedGateway();
  auto session = gatewayHeartbeatSession::Create(config_, *bound, std::move(deps));
  if (!session.ok()) return session.error();
  // Done only once the new session exists, so a failed binding or Create leaves the earlier
  // heartbeat running. It must precede the lock, since StopHeartbeat takes mu_ itself, and
  // assigning over a joinable std::thread would terminate the process.
  StopHeartbeat();
  std::lock_guard lock(mu_);
  heartbeat_ctx_ = Context::WithCancel(parent ? parent : Context::Background());
  heartbeat_ = std::thread([ctx = heartbeat_ctx_, session = std::shared_ptr<gatewayHeartbeatSession>(std::move(*session)),
                            warn] {
    session->run(ctx, [&warn](const Error& err) {
      if (warn) warn(Errorf("gateway heartbeat was not acknowledged; the server lease stops being renewed: %w", err));
    });
  });
  return {};
}

void GatewayService::StopHeartbeat() {
  std::thread running;
  {
    std::lock_guard lock(mu_);
    if (heartbeat_ctx_) heartbeat_ctx_->Cancel();
    running = std::move(heartbeat_);
  }
  // Joined outside the lock so HeartbeatRunning is not held up meanwhile. A repeated call finds an
  // empty handle and does nothing.
  if (running.joinable()) running.join();
}

bool GatewayService::HeartbeatRunning() {
  std::lock_guard lock(mu_);
  return heartbeat_.joinable();
}

Error GatewayService::Stop(bool reset) {
  StopHeartbeat();
  return manager_.Stop(reset);
}

}  // namespace velora
