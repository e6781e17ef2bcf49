#include "desktop/tunnel/session/advanced_services.h"

namespace velora {

namespace {

// The stand-in of a service whose section is on in a build that does not carry it yet.
class UnavailableService : public AdvancedManagedService {
 public:
  explicit UnavailableService(std::string name) : error_(Error::New(name + " is not available")) {}
  Error Recover() override { return error_; }
  Error Start(const AdvancedServiceStart&) override { return error_; }
  Error Stop() override { return Error(); }
  bool Active() const override { return false; }

 private:
  Error error_;
};

class UnavailableFullTunnel : public AdvancedFullTunnel {
 public:
  Error Prepare(PppLink&, routeSyncSession*, const Ctx&) override {
    return Error::New("managed full tunnel is not available");
  }
};

}  // namespace

bool advancedManagedConnection(const Config& c) {
  return c.RouteSync.Enabled || c.Gateway.Enabled || (c.LANPairVisitor && c.LANPairVisitor->Enabled);
}

bool advancedFullTunnelMode(const Config& c) {
  return c.RouteSync.Enabled && c.SetDefaultRoute && !c.Gateway.Enabled && !c.UserspaceRouting;
}

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayService(const Config& c) {
  if (!c.Gateway.Enabled && c.Gateway.StateFile.empty()) return nullptr;
  return std::make_shared<UnavailableService>("LAN gateway");
}

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayHeartbeat(const Config& c) {
  if (!c.Gateway.Enabled || c.Gateway.ControlURL.empty()) return nullptr;
  return std::make_shared<UnavailableService>("gateway heartbeat");
}

std::shared_ptr<AdvancedManagedService> NewAdvancedLANPairVisitor(const Config& c) {
  if (!c.LANPairVisitor || !c.LANPairVisitor->Enabled) return nullptr;
  return std::make_shared<UnavailableService>("LAN-pair visitor");
}

std::shared_ptr<AdvancedFullTunnel> NewAdvancedFullTunnel(const Config& c) {
  if (!advancedFullTunnelMode(c)) return nullptr;
  return std::make_shared<UnavailableFullTunnel>();
}

}  // namespace velora
