// GatewayManager: the LAN gateway of one tunnel connection. VPN peers whose addresses lie
// in `allowed_sources` reach the `published_cidrs` of the LAN through this machine, by
// NAT or plain routing.
//
// Lifecycle. Recover undoes what a journal left by an earlier run owns; Start (once the
// tunnel interface is up and addressed) journals every change before making it: the
// record is saved as "preparing" before rules, routes or forwarding change, each return
// route as "pending" before it is added, and "active" once all is in place; Stop undoes
// exactly what the journal says and deletes it. A clean-up that fails leaves
// "cleanup_failed" on disk for the next Recover. The state lock file (<state_file>.lock)
// is held exclusively while a gateway runs; the machine-wide forwarding lock is held
// shared, or exclusively by a gateway that manages forwarding itself, so such a gateway
// excludes every other one. Locks are never waited for.
//
// Packets. AllowsPacket judges each inbound tunnel packet in the modes nat and routed;
// the service modes go through writeServicePacket (inbound) and writeServiceReply
// (outbound), which admit only flows of granted services. Routed gateways forward only
// to destinations on-link on the LAN interface (best-route test, cached per address for
// a second).
//
// Platforms. The journal records this build's platform ("linux" or "windows"); the Linux
// backend uses iptables chains of its own and `ip` return routes. The Windows backend
// is not part of this build: starting it fails cleanly. The paired mode
// (gateway_manager_paired.cc) journals its return routes like the routed mode and
// serves visitors through the paired gateway that the program registered
// (gateway_pairing.h).
//
// Threads: the lifecycle lock serialises Recover, Start and Stop; `mu` guards the state
// and is taken once per packet, on the tunnel's receive thread and on the adapter relay
// thread. Lock order: lifecycle lock, then `mu`, then the service policy's own lock.
// Health runs its commands without `mu`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/network/gateway/gateway_journal.h"
#include "desktop/network/gateway/gateway_packet_checks.h"
#include "desktop/network/gateway/gateway_pairing.h"
#include "desktop/network/gateway/gateway_service_policy.h"
#include "desktop/network/gateway/gateway_service_route.h"

namespace velora {

// This build's platform name: "linux" or "windows".
const char* gatewayBuildPlatform();

// Seams of the manager; every empty member takes the system's own.
struct gatewayManagerOptions {
  std::shared_ptr<gatewayRunner> runner;
  std::string platform;
  std::function<Error(const gatewaySpec&)> inspect;
  std::function<Error(const std::string&, const gatewayState&)> save;
  gatewayServiceRoute::Query service_route;
  std::function<uint32_t(const std::string&)> interface_index;
  std::string forwarding_lock_path;
  std::function<Result<std::string>()> owner;
  gatewayServicePolicy::Clock clock;
};

struct gatewayStatus {
  bool enabled = false;
  bool ready = false;
  std::string state_file;
  bool journal = false;  // a journal record is held; the three below are set
  std::string phase;
  std::string tun;
  std::string lan_interface;
};

class GatewayManager {
 public:
  explicit GatewayManager(const GatewayConfig& section, gatewayManagerOptions options = {});
  ~GatewayManager();
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  Error Recover();
  // Idempotent for the same interface and addresses. `vpn_ipv6` is "" without IPv6.
  // `log` is the connection's: a paired gateway writes the visitors it refuses there.
  Error Start(const std::string& tun, const std::string& vpn_ip, const std::string& vpn_ipv6 = "",
              std::shared_ptr<const TunnelLog> log = nullptr);
  // `reset` is the local stop that keeps the tunnel up.
  Error Stop(bool reset = false);

  bool IsActive();
  gatewayStatus Status();
  const GatewayConfig& config() const { return config_; }
  // "nat_services" or "paired_services", enabled or not: the engine sends every packet
  // through the service paths.
  bool serviceMode() const;
  // A copy of the journal record while one is held.
  std::optional<gatewayState> journal();

  bool AllowsPacket(std::span<const uint8_t> packet);
  // Service modes, inbound: runs `write` for an admitted packet and returns its error;
  // a dropped packet gives no error. `current` (optional) says whether the packet's
  // connection session is still the current one.
  Error writeServicePacket(std::span<const uint8_t> packet, const std::function<Error()>& write,
                           const std::function<bool()>& current);
  // Service modes, outbound: handled (and `write`'s error) for an admitted reply.
  std::pair<bool, Error> writeServiceReply(std::span<const uint8_t> packet, const std::function<Error()>& write,
                                           const std::function<bool()>& current);

  // Re-checks the running gateway against what it installed, on a copy of the journal,
  // without `mu` while commands run; every command ends with `ctx`.
  Error Health(const Ctx& ctx);

  // The running paired gateway, or none; the heartbeat feeds its leases.
  std::shared_ptr<gatewayPairedRuntime> pairedGateway();

 private:
  // A start's hold on the locks from the state lock on: released unless the start kept
  // them.
  struct StartLocks {
    GatewayManager* manager;
    bool kept = false;
    ~StartLocks() {
      if (!kept) manager->Unlock();
    }
  };
  // With the state lock held: no journal may have appeared since the recovery.
  Error CheckNoJournalLocked();
  // The "preparing" record of a new start, adopted.
  Error AdoptNewRecordLocked(const gatewaySpec& spec);
  Error StartPairedLocked(const gatewaySpec& spec, std::shared_ptr<const TunnelLog> log);
  // With the lifecycle lock only: detaches and closes the paired gateway, first
  // resetting its visitors when `reset` is set.
  void StopPairedLocked(bool reset);
  Error WritePairedPacketLocked(std::span<const uint8_t> packet, const std::function<Error()>& write);
  std::pair<bool, Error> WritePairedReplyLocked(std::span<const uint8_t> packet, const std::function<Error()>& write);
  Error RecoverLocked();
  Error CleanupLocked();
  Error StartRoutedLocked();
  Error SaveLocked();
  void AdoptLocked(std::optional<gatewayState> state);
  void Unlock();
  Error LockState();
  Error LockForwarding(bool exclusive);
  Error WithCleanup(Error cause);
  bool AllowsPacketLocked(std::span<const uint8_t> packet);
  bool ServiceRouteAllowedLocked(const netaddr::IPAddr& address);
  std::string LockPath() const { return config_.StateFile + ".lock"; }

  const GatewayConfig config_;
  const bool configured_;
  gatewayManagerOptions options_;

  std::mutex lifecycle_mu_;
  std::mutex mu_;
  std::optional<gatewayState> state_;
  gatewayPacketScope scope_;
  bool ready_ = false;
  PrivateFile lock_;
  PrivateFile forwarding_lock_;
  std::unique_ptr<gatewayServicePolicy> service_policy_;
  gatewayServiceRoute service_route_;
  uint32_t service_lan_index_ = 0;
  std::shared_ptr<gatewayPairedRuntime> paired_;
  std::shared_ptr<gatewayPairedResets> paired_resets_;
};

}  // namespace velora
