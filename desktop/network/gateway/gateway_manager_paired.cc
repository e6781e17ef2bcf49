// GatewayManager in the mode "paired_services": the start of the paired gateway (checks,
// the journal with its return routes, then the listeners on the tunnel address), its
// stop with the optional reset window, and the tunnel packet paths of the mode.
#include <mutex>

#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_pairing.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::mutex g_factory_mu;
gatewayPairedFactory& FactorySlot() {
  static gatewayPairedFactory factory;
  return factory;
}

bool HasSourceOfFamily(const GatewayConfig& c, bool ipv4) {
  for (const std::string& source : c.AllowedSources) {
    if ((source.find(':') == std::string::npos) == ipv4) return true;
  }
  return false;
}

}  // namespace

void registerGatewayPairedFactory(gatewayPairedFactory factory) {
  std::lock_guard lock(g_factory_mu);
  FactorySlot() = std::move(factory);
}

gatewayPairedFactory gatewayPairedFactoryRegistered() {
  std::lock_guard lock(g_factory_mu);
  return FactorySlot();
}

Error GatewayManager::StartPairedLocked(const gatewaySpec& spec, std::shared_ptr<const TunnelLog> log) {
  // Without grants or visitor keys nothing is served: no listener, no journal, and so no
  // heartbeat.
  if (config_.ServiceGrants.empty() || !config_.Pairing || config_.Pairing->VisitorPublicKeys.empty()) return {};
  gatewayPairedFactory factory = gatewayPairedFactoryRegistered();
  if (!factory) return Error::New("the paired LAN gateway is not available in this program");
  if (Error err = options_.inspect(spec)) return err;
  const uint32_t lan_index = options_.interface_index(config_.LANInterface);
  if (lan_index == 0) return Error::New("cannot identify the paired gateway LAN interface");
  const uint32_t vpn_index = options_.interface_index(spec.tun);
  if (vpn_index == 0) return Error::New("cannot identify the paired gateway VPN interface");
  service_lan_index_ = lan_index;
  service_route_.clear();
  for (const GatewayServiceGrant& grant : config_.ServiceGrants) {
    auto address = netaddr::ParseIPAddr(grant.Address);
    if (!address || !service_route_.allowed(lan_index, *address)) {
      service_lan_index_ = 0;
      return Errorf("paired LAN service %s has no direct route through %s", grant.Address, config_.LANInterface);
    }
  }
  service_lan_index_ = 0;
  // The relays ask the system itself: the manager's cache belongs to the packet path.
  gatewayPairedStart start{spec, lan_index, [query = options_.service_route ? options_.service_route
                                                                            : gatewayServiceRouteAllowed,
                                             lan_index](const netaddr::IPAddr& a) { return query(lan_index, a); },
                           std::move(log)};
  Result<std::shared_ptr<gatewayPairedRuntime>> built = factory(start);
  if (!built.ok()) return built.error();
  std::shared_ptr<gatewayPairedRuntime> paired = *built;

  if (Error err = LockState()) return err;
  StartLocks locks{this};
  if (Error err = CheckNoJournalLocked()) return err;
  if (Error err = AdoptNewRecordLocked(spec)) return err;
  state_->forwarding_before = "0";
  gatewayBackend backend(&*state_, options_.runner.get(), Context::Background(), [this] { return SaveLocked(); });
  // On Windows the journal names both interfaces before anything is changed, so that a
  // clean-up after a reboot or an interface's return acts on the same ones.
  Error early;
  if (spec.platform == "windows") early = backend.recordRoutedWindowsIdentity();
  if (early.ok()) early = SaveLocked();
  if (early) {
    AdoptLocked(std::nullopt);
    return early;
  }
  if (Error err = backend.installRoutes()) return WithCleanup(err);
  state_->recorded_phase = "active";
  if (Error err = SaveLocked()) return WithCleanup(err);

  const uint16_t port = config_.Pairing->Port;
  struct Endpoint {
    const char* network;
    std::string address;
    bool ipv4;
  };
  for (const Endpoint& e : {Endpoint{"tcp4", spec.vpn_ip, true}, Endpoint{"tcp6", spec.vpn_ipv6, false}}) {
    if (e.address.empty() || !HasSourceOfFamily(config_, e.ipv4)) continue;
    if (Error err = paired->listen(e.network, e.address, port, vpn_index)) {
      paired->close();
      return WithCleanup(err);
    }
  }
  paired_ = std::move(paired);
  ready_ = locks.kept = true;
  return {};
}

void GatewayManager::StopPairedLocked(bool reset) {
  std::shared_ptr<gatewayPairedRuntime> paired;
  std::shared_ptr<gatewayPairedResets> window;
  {
    std::lock_guard lock(mu_);
    paired = std::move(paired_);
    paired_.reset();
    if (!paired) return;
    ready_ = false;
    if (reset) window = paired->abortTransports();
    paired_resets_ = window;
  }
  // Without `mu`: the packet path lets the resets out meanwhile.
  paired->close();
  if (window) window->wait();
  std::lock_guard lock(mu_);
  paired_resets_.reset();
}

std::shared_ptr<gatewayPairedRuntime> GatewayManager::pairedGateway() {
  std::lock_guard lock(mu_);
  return paired_;
}

Error GatewayManager::WritePairedPacketLocked(std::span<const uint8_t> packet, const std::function<Error()>& write) {
  if (!ready_ || !paired_ || !paired_->allowsPacket(packet, false)) return {};
  return write();
}

std::pair<bool, Error> GatewayManager::WritePairedReplyLocked(std::span<const uint8_t> packet,
                                                             const std::function<Error()>& write) {
  if (ready_ && paired_) {
    if (!paired_->allowsPacket(packet, true)) return {false, {}};
    return {true, write()};
  }
  if (!paired_resets_) return {false, {}};
  return paired_resets_->write(packet, [&](std::span<const uint8_t>) { return write(); });
}

}  // namespace velora
