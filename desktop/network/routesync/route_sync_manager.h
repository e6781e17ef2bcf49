// RouteSyncManager keeps exactly a given set of routes on the tunnel adapter and owns
// them: it adds what is wanted, removes what is no longer wanted, never replaces or
// removes a route it cannot prove its own, and never adds one that conflicts with a
// route of somebody else. Every touched route is journaled ("pending" before the OS is
// changed, "created" after the change was read back), so a crash, a lost session or
// another boot can be undone later (Recover) without touching foreign routes. While a
// session is live the journal is held under an exclusive file lock.
//
// Calling order: construct, Recover, (hooks set) Start, any number of Apply, Stop. An
// Apply of an empty list withdraws everything; any failed grant withdraws everything
// (fail closed). One manager serves one session.
//
// Thread-safety: Recover, Start, Apply and Stop hold `mu_` for their whole run, commands
// included; any thread may call them. The hooks are set before Start and are called with
// `mu_` held; they must not call back into the manager.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/foundation/route_sync_config.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/routesync/route_sync_applier.h"
#include "desktop/network/routesync/route_sync_os_route.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_state.h"
#include "internal/runtime/context.h"

namespace velora {

// True when an OS route is a route of the managed full tunnel that may overlap a grant.
using routeSyncProofPredicate = std::function<bool(const routeSyncOSRoute&, const routeSyncPrefix&)>;

// A runner that serves one Apply (the Windows route worker) and how to close it.
struct routeSyncApplyRunner {
  std::shared_ptr<gatewayRunner> runner;
  std::function<Error()> close;
};

class RouteSyncManager : public routeSyncApplier {
 public:
  RouteSyncManager(const RouteSyncConfig& section, std::string device_id);

  Error Recover();
  Error Start(const std::string& adapter, const std::string& vpn_ipv4, const std::vector<std::string>& protected_addrs);
  Error Apply(const Ctx& ctx, const std::vector<std::string>& prefixes) override;
  Error Stop();

  // Whether a row is provably the session route described by `record` (reads only its
  // tun, if_index and metric), by the rule of the platform the program was built for.
  static bool owned(const routeSyncState& record, const routeSyncOSRoute& row);

  // Snapshot of the live journal record (tests, diagnostics).
  std::optional<routeSyncState> state() const;
  const RouteSyncConfig& config() const { return config_; }

  // Hooks and settings; set before Recover/Start.
  std::string platform;                        // the build's platform ("linux" or "windows")
  std::shared_ptr<gatewayRunner> runner;       // runs one OS command
  std::string ipProgram = "/usr/sbin/ip";      // Linux route tool, started by full path
  std::function<Result<std::vector<routeSyncInterface>>()> interfaces;
  std::function<Result<std::string>(const Ctx&)> bootID;
  std::function<bool()> privileged;
  std::function<Error(const std::string&, const routeSyncState&)> save;
  std::function<Error(std::array<uint8_t, 16>*)> randomOwner;
  std::string localIPv6;  // the adapter's IPv6 address for this session, or empty
  std::function<Result<routeSyncProofPredicate>(const Ctx&, const std::vector<routeSyncOSRoute>&)> managedRouteProof;
  std::function<void(const std::string&, std::chrono::steady_clock::time_point)> timing;
  std::function<Result<std::optional<routeSyncApplyRunner>>(const Ctx&, const std::vector<routeSyncPrefix>&)>
      applyRunner;

 private:
  Error validateConfig() const;
  Error takeLock();
  void unlock();
  Error cleanup(const Ctx& ctx);
  Error withdrawAll(const Ctx& ctx);
  Error remove(const Ctx& ctx, const std::string& prefix);
  Error sameInterface(const Ctx& ctx);
  Error applyLocked(const Ctx& ctx, const std::vector<std::string>& texts, std::vector<std::string>* touched,
                    std::shared_ptr<gatewayRunner>* previous);
  void logTiming(const std::string& label, std::chrono::steady_clock::time_point start) const;
  // The route worker of one Apply (route_sync_worker_apply.cc): on Windows with the
  // default runner; nothing otherwise.
  std::optional<routeSyncApplyRunner> newWindowsApplyRunner(const Ctx& ctx, const std::vector<routeSyncPrefix>& wanted);
  bool nativeListing() const;

  // OS route layer, called with mu_ held: the conflict check (route_sync_os_layer.cc)
  // and the platform's own commands and rules (route_sync_os_layer_linux.cc, _win.cc).
  Error preflight(const Ctx& ctx, const std::vector<routeSyncPrefix>& prefixes);
  // A row the system made for the adapter's own address that a grant `p` may overlap.
  bool kernelRoute(const routeSyncPrefix& p, const std::vector<routeSyncOSRoute>& table,
                   const routeSyncOSRoute& r) const;
  gatewayCommand routeCommand(const std::string& prefix, bool remove) const;
  Result<routeSyncOSRoute> exact(const Ctx& ctx, const std::string& prefix);
  // The row of `prefix` for the conflict check, given the table it just read.
  Result<routeSyncOSRoute> exactIn(const Ctx& ctx, const std::vector<routeSyncOSRoute>& table,
                                   const std::string& prefix);
  Result<std::vector<routeSyncOSRoute>> routes(const Ctx& ctx);
  // The system's local row of the session address `session` (`address`: the row's).
  bool kernelEndpointRow(const routeSyncOSRoute& r, const std::string& session, const std::string& address) const;
  bool kernelBroadcast(const routeSyncPrefix& p, const std::vector<routeSyncOSRoute>& table,
                       const routeSyncOSRoute& r) const;
  // The system's routing rules leave the main table in charge of the grants.
  Error checkRules(const Ctx& ctx);
  bool ownedRow(const routeSyncOSRoute& row) const { return owned(*state_, row); }
  std::string statusOf(const std::string& prefix) const;

  mutable std::mutex mu_;
  RouteSyncConfig config_;
  std::string deviceID_;
  bool configured_ = false;
  std::optional<routeSyncState> state_;
  PrivateFile lock_;
  std::vector<netaddr::IPAddr> protected_;
  bool active_ = false;
  bool stopped_ = false;
};

// The commands one Apply's route worker may run: the persistent IPv4 listing, the IPv6
// listing of both stores when the session has IPv6, and the add and remove command of
// every prefix wanted or journaled.
std::vector<gatewayCommand> routeSyncWorkerCapability(const routeSyncState& state,
                                                      const std::vector<routeSyncPrefix>& wanted);

}  // namespace velora
