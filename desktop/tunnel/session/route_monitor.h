// RouteMonitor: watches a connected session's routes and physical network.
//
// Each check verifies the tunnel's IPv6 capture, whether the routes the connection owns
// (the split defaults through the adapter, the server, exclude and protection routes
// over the uplink) are still in place, and whether the physical network under the
// tunnel changed (another gateway or another interface). A changed network asks for a
// full reconnect; lost routes are restored in place, with a cooldown after a success and
// a reconnect after too many failures in a row. A repair skipped for the cooldown is
// checked again when the cooldown ends.
//
// An uplink whose gateway cannot be read is gone (a link that went down takes its routes
// with it): nothing can be put back over it, so the monitor says so once and waits. When
// the same uplink returns, its lost routes are put back at once, cooldown or not; another
// one asks for a reconnect.
//
// Checks run on one loop task at the configured interval; a route or link change seen by
// the system's notifications (rtnetlink on Linux) also starts a check early: the
// debounce time after the first change that no check has covered yet, and never sooner
// than the debounce time after the previous check. A storm of notifications therefore
// costs at most one check per debounce time. Checks never overlap and follow the same
// cooldown and failure rules whatever started them.
//
// Knows nothing of how routes are installed: it talks to the session's network through
// RouteMonitorNetwork and to the engine through RouteMonitorEngine (neither owned beyond
// the shared pointers it holds). Thread-safe; Stop must not be called from the loop task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include "internal/runtime/shared_mutex.h"
#include <string>

#include "desktop/foundation/config.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/tunnel/session/route_change_watch.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The session's network as the monitor checks and repairs it.
class RouteMonitorNetwork {
 public:
  virtual ~RouteMonitorNetwork() = default;
  // The adapter's name; empty until the set-up has made it.
  virtual std::string TunName() = 0;
  virtual Error VerifyIPv6Capture(const Ctx& ctx, bool repair) = 0;
  // Whether the split-default routes through the adapter are in place.
  virtual Result<bool> CheckDefaultRoutes() = 0;
  virtual Error RestoreDefaultRoutes() = 0;
  virtual Result<PhysicalNetworkProfile> PhysicalProfile() = 0;
};

// The engine of the session.
class RouteMonitorEngine {
 public:
  virtual ~RouteMonitorEngine() = default;
  virtual bool IsConnected() = 0;
  virtual Ctx ConnectLifecycle() = 0;
  virtual void RequestReconnect(const std::string& reason) = 0;
  virtual Error SendEchoRequest() = 0;
};

struct RouteMonitorOptions {
  Clock::duration checkInterval = std::chrono::seconds(15);
  Clock::duration cooldownDuration = std::chrono::seconds(5);
  int maxRecoveryFail = 3;
  bool verifyAfterRecovery = false;
  // Delay of an early check after a change, and the least gap between early checks.
  Clock::duration debounce = std::chrono::seconds(1);
  // How change notifications are watched; the system's when unset. A factory that fails
  // leaves the monitor with its timed checks.
  RouteChangeWatchFactory watch;

  // Replacements of the route check, the gateway check, the route recovery and the
  // reconnect request (used when set).
  std::function<bool()> vpnRouteActiveFn;
  struct GatewayCheck {
    bool changed = false;
    std::string gateway;
    std::string identity;
    bool lost = false;  // no gateway could be read
  };
  std::function<GatewayCheck()> gatewayChangedFn;
  std::function<Error()> simpleRecoveryFn;
  std::function<void(const std::string&)> reconnectFn;

  // The tuning values of `config`: the configured seconds (the defaults when 0 or less);
  // for the advanced full tunnel a failure limit of 1 and a recovery that always fails.
  static RouteMonitorOptions FromConfig(const Config& config);
};

inline const Error kErrAdvancedRouteLoss = Error::New("advanced full-tunnel route loss requires a new authorized session");

class RouteMonitor : public SessionRouteMonitor, public std::enable_shared_from_this<RouteMonitor> {
 public:
  RouteMonitor(std::shared_ptr<RouteMonitorNetwork> network, std::shared_ptr<RouteMonitorEngine> engine,
               std::shared_ptr<const TunnelLog> log, RouteMonitorOptions options);
  ~RouteMonitor() override;
  RouteMonitor(const RouteMonitor&) = delete;
  RouteMonitor& operator=(const RouteMonitor&) = delete;

  void Start() override;
  void Stop() override;
  // Stops without waiting; the loop's done signal (none when it never started).
  Ctx signalStop();
  bool IsRunning() const;
  void UpdateSavedGateway(const std::string& gateway, const std::string& identity);
  std::pair<std::string, std::string> GetSavedGateway() const;

  // One check, as the loop runs it (tests).
  void checkAndRecoverRoutes();

 private:
  // The state of one run of the loop: its stop signal and the pending change.
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool changed = false;
    Clock::time_point firstChange{};
    std::optional<Clock::time_point> recheckAt;  // a check asked for by the last one
    Ctx done = Context::WithCancel(Context::Background());
  };

  void monitorLoop(std::shared_ptr<Run> run);
  Result<std::pair<std::string, std::string>> getCurrentPhysicalGateway();
  RouteMonitorOptions::GatewayCheck hasGatewayChanged();
  bool isIPv4RouteActive();
  Error simpleRouteRecovery();
  // Asks the running loop for a check at `when` (the earliest asked for wins).
  void scheduleCheckAt(Clock::time_point when);
  // Records whether the uplink is gone; answers whether that changed.
  bool setUplinkLost(bool lost);
  void verifyVPNConnectivity();
  void reconnect(const std::string& reason);

  int getConsecutiveFail() const;
  int increaseConsecutiveFail();
  void resetConsecutiveFail();
  void markRecoverySuccess();
  Clock::time_point getLastRecovery() const;

  template <class... Args>
  void logAt(TunnelLogLevel level, std::string_view key, const Args&... args) const {
    log_->Key(level, "NET", key, args...);
  }

  const std::shared_ptr<RouteMonitorNetwork> network_;
  const std::shared_ptr<RouteMonitorEngine> engine_;
  const std::shared_ptr<const TunnelLog> log_;
  const RouteMonitorOptions options_;

  mutable SharedMutex mutex_;
  std::string savedGateway_;
  std::string savedGatewayIface_;
  Clock::time_point lastRecovery_{};
  int consecutiveFail_ = 0;
  bool uplinkLost_ = false;
  bool isRunning_ = false;
  std::shared_ptr<Run> run_;
};

}  // namespace velora

namespace velora {

class SstpClient;

// The monitor of a wired client's session: it checks `network`'s routes and uplink and
// acts on `client` (both held weakly; a monitor outliving them checks nothing).
std::shared_ptr<RouteMonitor> NewSessionRouteMonitor(const std::shared_ptr<SessionNetwork>& network,
                                                     const std::shared_ptr<SstpClient>& client,
                                                     std::shared_ptr<const TunnelLog> log, RouteMonitorOptions options);

}  // namespace velora
