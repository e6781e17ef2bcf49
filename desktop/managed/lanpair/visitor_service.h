// The LAN-pair visitor as the advanced session drives it: each prepare replaces the
// runtime with a new one whose route manager (device identity "lan-pair-visitor",
// journal "visitor-route.json" in the "lan-pairing" state folder) first removes what a
// crash left; Start opens the host route and the loopback listeners on the connection's
// tunnel; Stop closes them and withdraws the route.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/managed/lanpair/visitor.h"
#include "desktop/tunnel/session/advanced_services.h"

namespace velora {

// Seams of the service; every empty member takes the system's own.
struct lanPairVisitorServiceOptions {
  std::string data_dir;                                   // holds the device identity
  std::string route_journal;                              // default: the "lan-pairing" state folder
  std::function<std::shared_ptr<LANPairRouteOwner>(const std::string& journal)> newRouteOwner;
  std::function<int64_t(const std::string& name)> interfaceIndex;
  // The SSTP server's address as dialled ("" without a connection).
  std::function<std::string(const SstpConnSession&)> serverAddress;
};

class lanPairVisitorService : public AdvancedManagedService {
 public:
  lanPairVisitorService(LANPairVisitorConfig config, lanPairVisitorServiceOptions options);
  ~lanPairVisitorService() override;

  Error Recover() override;
  Error Start(const AdvancedServiceStart& start) override;
  Error Stop() override;
  bool Active() const override;

 private:
  const LANPairVisitorConfig config_;
  lanPairVisitorServiceOptions options_;
  mutable std::mutex mu_;
  std::unique_ptr<lanPairVisitorRuntime> runtime_;
  bool started_ = false;
};

// The route owner of the visitor's host route, kept by a route manager.
std::shared_ptr<LANPairRouteOwner> newLANPairRouteManagerOwner(const std::string& journal);

}  // namespace velora
