// The recovery baseline of a client and the repair of leftovers: the snapshot that
// marks "a session changed the network and has not finished its clean restore", the
// test whether start-up recovery must run, the residual repair and its preview.
//
// One per client; it serves both the client's teardown and the per-connection set-up
// (the same object behind TunnelHooks::recovery and SessionNetworkServices::recovery).
// Holds no lock: each state file has one owner, and the single-instance guard keeps
// network-changing work to one process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/result.h"

namespace velora {

class NetworkRecoveryManager : public RecoveryBaseline {
 public:
  // `manager` may be null (then there is nothing to capture or repair). `state_dir` is
  // the recovery state folder (networkStateDir() when empty).
  NetworkRecoveryManager(std::shared_ptr<Config> config, std::shared_ptr<NetworkManager> manager,
                         std::shared_ptr<const TunnelLog> log, std::string state_dir = "");

  Error Capture() override { return CaptureBaseline(); }
  Error Clear() override { return ClearBaseline(); }
  Error RepairResidualNetworkState() override { return repairResidualState(true); }

  // Writes the snapshot before any route or DNS change; refuses while one is left over.
  Error CaptureBaseline();
  // Removes the snapshot unless a system journal still holds something.
  Error ClearBaseline();
  bool ShouldRecoverBeforeConfigLoad(bool recovery_pending) const;
  // Removes what the journals record (routes, DNS, IPv6 guard), then the snapshot when asked.
  Error repairResidualState(bool clear_baseline);
  // What a repair would do, changing nothing.
  Result<std::vector<std::string>> PreviewResidualRepair() const;
  Result<PhysicalNetworkProfile> DetectCurrentPhysicalProfile() const;

  std::string statePath(const std::string& name) const;
  const std::string& stateDir() const { return state_dir_; }
  // Where the repair preview reads the system's resolvers now (none: the uplink
  // profile's servers, which are live where no journal stands in for them).
  void SetLiveDnsReader(LiveDnsReader reader) { live_dns_ = std::move(reader); }

 private:
  std::shared_ptr<Config> config_;
  std::shared_ptr<NetworkManager> manager_;
  std::shared_ptr<const TunnelLog> log_;
  std::string state_dir_;
  LiveDnsReader live_dns_ = liveSystemDNSReader();
};

}  // namespace velora
