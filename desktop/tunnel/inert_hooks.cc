// Stand-ins for the subsystems that are wired into the client later.
#include <atomic>

#include "desktop/tunnel/ppp_link.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/tunnel/traffic_stats.h"

namespace velora {
namespace {

// Inert: no PPP engine wired in; negotiation fails, frames are dropped.
class InertPppLink : public PppLink {
 public:
  void Prepare(const PppStartParams&) override {}
  Error StartNegotiation(const Ctx&) override { return Error::New("PPP engine is not available"); }
  Error HandleFrame(const SstpConnSession&, std::span<const uint8_t>) override { return Error(); }
  void Stop() override { stopped_ = true; }
  bool Stopped() const override { return stopped_; }
  PppAddresses Addresses() const override { return {}; }

 private:
  std::atomic<bool> stopped_{false};
};

// Inert: configures nothing; a set-up fails so that no connection looks configured.
class InertNetwork : public TunnelNetwork {
 public:
  void SetResolvedServerIp(const std::string&) override {}
  Error SetupNetworkConfiguration(PppLink&) override { return Error::New("network set-up is not available"); }
  Error RestoreNetworkAfterSetupFailure(const Error&) override { return Error(); }
  Error RestoreNetworkAfterDisconnect() override { return Error(); }
  void ForceRestoreDefaultRoute() override {}
  bool PhysicalNetworkUsable() override { return true; }
};

// Inert: keeps no baseline.
class InertRecovery : public RecoveryBaseline {
 public:
  Error Capture() override { return Error(); }
  Error Clear() override { return Error(); }
};

// Inert: no managed services exist.
class InertManaged : public ManagedSessionHooks {
 public:
  Error PrepareAdvancedManagers() override { return Error(); }
  Error StopAdvancedNetwork() override { return Error(); }
  bool HasAdvancedCleanup() override { return false; }
  bool WaitsForFullTunnelGrant() override { return false; }
  Error WaitAdvancedFullTunnelReady(PppLink&) override { return Error::New("managed full tunnel is not available"); }
};

// Inert: no DNS proxy to notify.
class InertDns : public DnsHooks {
 public:
  void LoadRemotePoliciesAfterHealthCheck() override {}
};

// Inert: no network manager; the gateway wait passes at once.
class InertReadiness : public ReconnectReadiness {
 public:
  bool Available() override { return false; }
  Result<PhysicalGateway> PhysicalDefaultGateway() override { return PhysicalGateway{}; }
  bool HasActiveNetworkInterface() override { return false; }
};

// Inert: write errors are not classified and routes are not repaired.
class InertWriteErrors : public WriteErrorHooks {
 public:
  void HandleNetworkWriteError(const Error&) override {}
  void AttemptRouteRecovery(const std::string&, const Ctx&) override {}
};

}  // namespace

std::shared_ptr<PppLink> NewInertPppLink() { return std::make_shared<InertPppLink>(); }

TunnelHooks TunnelHooks::Inert() {
  TunnelHooks hooks;
  hooks.statistics = std::make_shared<TrafficStatistics>();  // counts; no performance monitor yet
  hooks.network = std::make_shared<InertNetwork>();
  hooks.recovery = std::make_shared<InertRecovery>();
  hooks.managed = std::make_shared<InertManaged>();
  hooks.dns = std::make_shared<InertDns>();
  hooks.readiness = std::make_shared<InertReadiness>();
  hooks.write_errors = std::make_shared<InertWriteErrors>();
  return hooks;
}

}  // namespace velora
