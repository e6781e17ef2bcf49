// The control engine: for one run it keeps the machine registered as an exit gateway
// with the control service and serves the session commands it hands out. A run is a
// sequence of generations, each the life of one control connection over one path with
// a freshly registered runtime identifier; failures worth retrying start the next
// generation after a jittered back-off that honours the service's Retry-After.
//
// Run and the owner loop of each generation run on the caller's thread, which is the
// only one that calls `update`; control operations and the session run as tasks that
// the end of a generation waits for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ternwick/controlapi/http_transport.h"
#include "ternwick/exit/runtime.h"

namespace velora::ternwick::exit {

// The engine's intervals and limits; tests shorten them.
struct ControlTiming {
  std::chrono::milliseconds cadence{20000};    // sync, heartbeat, refresh after a success
  std::chrono::milliseconds poll{25000};       // one long poll
  std::chrono::milliseconds freshness{60000};  // maximum age of the account list
  std::chrono::milliseconds watch{250};        // owner loop tick; pause between polls
  std::chrono::milliseconds request{8000};     // refresh, registration, sync, heartbeat
  std::chrono::milliseconds offline{1000};     // session report and offline notice
  std::chrono::milliseconds backoffUnit{1000}; // first retry delay (doubling, capped at 20 units)
  controlapi::TransportTimings transport;
};

struct ControlOptions {
  std::shared_ptr<SessionHandler> Sessions;
  std::shared_ptr<DeviceRefresher> Refresher;
  std::shared_ptr<NetworkProvider> Network;
  std::string RootCAs;  // PEM; empty: the system's roots
  ControlTiming Timing;
};

// Outcomes of a generation that never leave the engine.
inline const Error kErrSuspended = Error::New("exit_suspended");
inline const Error kErrConnectionConfigurationChanged = Error::New("exit_connection_configuration_changed");

// The public code of a control failure and whether retrying may cure it.
std::pair<std::string, bool> ControlError(const Error& err);

// The retry rule: 2^min(n,5) units capped at 20 units, scaled by 0.75 to 1.25 from a
// secure random byte, never shorter than a Retry-After the service sent.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds unit = std::chrono::milliseconds(1000)) : unit_(unit) {}
  std::chrono::nanoseconds Next(const Error& err);
  // The instant before which no retry may be made (none without a Retry-After).
  std::optional<std::chrono::steady_clock::time_point> notBefore() const { return notBefore_; }
  uint32_t failures() const { return failures_; }

 private:
  std::chrono::milliseconds unit_;
  uint32_t failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> notBefore_;
};

class ControlEngine : public Engine {
 public:
  explicit ControlEngine(ControlOptions options) : options_(std::move(options)) {}
  Error Run(const Ctx& ctx, const RunEnvironment& environment,
            const std::function<void(const Update&)>& update) override;

 private:
  const ControlOptions options_;
};

std::shared_ptr<Engine> NewControlEngine(ControlOptions options);

}  // namespace velora::ternwick::exit
