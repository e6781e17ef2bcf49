/*
 * Prepares, starts and stops the visitor for successive connections, under one mutex. Recover must
 * come first: it builds a fresh runtime and clears leftover routes, and Start refuses without one
 * or if it was already used. Start turns the connection's details into a visitor session and hands
 * it to the runtime. Stop discards the runtime only when its cleanup succeeds, so the next
 * connection needs another Recover.
 */
#include "desktop/managed/lanpair/visitor_service.h"

#include "desktop/foundation/os/private_files.h"
#include "desktop/managed/lanpair/identity.h"
#include "desktop/network/gateway/gateway_interfaces.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "internal/netaddr/host_port.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/tls_conn.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

constexpr const char* kVisitorRouteOwner = "lan-pair-visitor";

class RouteManagerOwner : public LANPairRouteOwner {
 public:
  explicit RouteManagerOwner(const std::string& journal)
      : manager_(RouteSyncConfig{true, "", journal}, kVisitorRouteOwner) {}
  Error Recover() override { return manager_.Recover(); }
  Error Start(const std::string& tun_name, const std::string& local_ipv4, const std::string& local_ipv6,
              const std::vector<std::string>& protected_addresses) override {
    // The manager's Start has no IPv6 parameter, so the address is set on the object beforehand.
    manager_.localIPv6 = local_ipv6;
    return manager_.Start(tun_name, local_ipv4, protected_addresses);
  }
  Error Apply(const Ctx& ctx, const std::vector<std::string>& prefixes) override {
    return manager_.Apply(ctx, prefixes);
  }
  Error Stop() override { return manager_.Stop(); }

 private:
  RouteSyncManager manager_;
};

}  // namespace

std::shared_ptr<LANPairRouteOwner> newLANPairRouteManagerOwner(const std::string& journal) {
  return std::make_shared<RouteManagerOwner>(journal);
}

lanPairVisitorService::lanPairVisitorService(LANPairVisitorConfig config, lanPairVisitorServiceOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  if (options_.route_journal.empty()) {
    options_.route_journal =
        PathToUtf8(PathFromUtf8(advancedDefaultStateDir("lan-pairing")) / "visitor-route.json");
  }
  if (!options_.newRouteOwner) options_.newRouteOwner = newLANPairRouteManagerOwner;
  if (!options_.interfaceIndex) options_.interfaceIndex = gatewayInterfaceIndex;
  if (!options_.serverAddress) {
    // A missing connection or unreadable address becomes an empty string, which the visitor's
    // start reports as a closing connection.
    options_.serverAddress = [](const SstpConnSession& c) { return c.conn ? netaddr::HostOfAddress(c.conn->RemoteAddress()).value_or("") : ""; };
  }
}

lanPairVisitorService::~lanPairVisitorService() {
  std::lock_guard lock(mu_);
  if (runtime_ && started_) (void)runtime_->stop();
}

Error lanPairVisitorService::Recover() {
  std::lock_guard lock(mu_);
  if (runtime_ && started_) {
    // If the old runtime cannot be stopped it is kept, so its routes are not forgotten and the
    // call can be repeated.
    if (Error err = runtime_->stop()) return err;
  }
  runtime_.reset();
  started_ = false;
  auto runtime = std::make_unique<lanPairVisitorRuntime>(options_.newRouteOwner(options_.route_journal));
  if (Error err = runtime->route().Recover()) return err;
  // Stored only after recovery succeeded; after a failure there is no runtime and an enabled Start
  // is refused.
  runtime_ = std::move(runtime);
  return {};
}

Error lanPairVisitorService::Start(const AdvancedServiceStart& start) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return {};
  // A route manager starts once: each connection gets a runtime prepared for it.
  if (!runtime_ || started_) return Error::New("LAN pairing visitor route was not prepared");
  LANPairVisitorSession session;
  session.local_ipv4 = start.local_ipv4;
  if (!start.adapter_ipv6.empty()) session.local_ipv6 = netaddr::ParseIPAddr(start.adapter_ipv6);
  session.tun_name = start.adapter_name;
  session.tun_index = options_.interfaceIndex(start.adapter_name);
  session.server_transport = options_.serverAddress(start.connection);
  // New relays end with the managed session of this connection (a reconnect begins a
  // new one, and the visitor is started again for it).
  session.session_current = [done = start.session_done] { return done && !done->Done(); };
  session.log = start.log;
  Result<lanpair::PrivateKey> identity = loadOrCreateLANPairIdentity(options_.data_dir);
  // Returning here leaves started_ false, so the prepared runtime can still be used by another
  // Start.
  if (!identity.ok()) return identity.error();
  session.identity = *identity;
  // Set before the outcome is known: even if the start fails, Stop and Recover will still try to
  // clean up, and Active reports true until that succeeds.
  started_ = true;  // from here the runtime owns a started route manager
  return startLANPairVisitor(*runtime_, config_, session);
}

Error lanPairVisitorService::Stop() {
  std::lock_guard lock(mu_);
  // Stopping twice, or before any start, succeeds and leaves a prepared runtime in place.
  if (!runtime_ || !started_) return {};
  Error err = runtime_->stop();
  if (err) return err;  // kept for another attempt
  runtime_.reset();
  started_ = false;
  return {};
}

bool lanPairVisitorService::Active() const {
  std::lock_guard lock(mu_);
  return runtime_ && started_;
}

}  // namespace velora
