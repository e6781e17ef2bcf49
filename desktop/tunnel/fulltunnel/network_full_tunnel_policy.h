// The full tunnel over a connection's NetworkManager: before any grant the physical
// bypass routes and the strict DNS physical path; at the first grant the capture routes
// through the tunnel adapter and the adapter's DNS; at every later grant the check that
// all of it still stands; and the withdrawal. Every route goes through the crash-safe
// owned-route journal, so a crash at any point leaves nothing that start-up recovery
// cannot take back. The same operations serve both platforms: the manager's route
// backend and adapter DNS are rtnetlink and the resolver file on Linux, IP Helper on
// Windows.
//
// Prepare runs on the connection's set-up thread; Activate, Verify and Withdraw on the
// route-sync thread. The policy record is guarded by a lock never held across a route
// or DNS operation.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dns/advanced_dns_path.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/routes/route_backend.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_route_policy.h"
#include "internal/runtime/context.h"

namespace velora {

struct NetworkFullTunnelSeams {
  windowsOwnedRouteBackend* routes = nullptr;  // the manager's route backend
  std::string journalPath;                     // the manager's route journal
  std::function<Result<int64_t>()> tunIndex;   // the tunnel adapter's interface index
  // Checks the tunnel adapter's DNS against the configuration; null: not checked.
  std::function<Error(const advancedFullTunnelPolicy& policy)> verifyDns;
  // The session's DNS state, which takes the exclusions the bypass plan adds back out
  // of the configuration at the end of the session; null: they stay.
  SessionDnsState* sessionDns = nullptr;
};

class NetworkFullTunnelPolicy {
 public:
  NetworkFullTunnelPolicy(NetworkManager& manager, AdvancedDnsPath& dns, NetworkFullTunnelSeams seams);

  // `protectedAddresses` are the transport's own addresses that must stay physical.
  Error Prepare(const Ctx& ctx, const std::vector<std::string>& protectedAddresses);
  Error Activate(const Ctx& ctx);
  Error Verify(const Ctx& ctx);
  Error Withdraw(const Ctx& ctx);

  std::optional<advancedFullTunnelPolicy> policy() const;

 private:
  NetworkManager& manager_;
  AdvancedDnsPath& dns_;
  NetworkFullTunnelSeams seams_;
  mutable std::mutex mu_;
  std::optional<advancedFullTunnelPolicy> policy_;  // guarded by mu_
};

}  // namespace velora
