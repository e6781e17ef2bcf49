// One generation of the control engine: the grant refresh and registration, the owner
// loop of the periodic control operations and the session, and the ordered end with the
// final session report and the offline notice. Internal to the control engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ternwick/exit/control_engine.h"

namespace velora::ternwick::exit {

// What a pause between attempts gave: whether to go on, and the change that woke it.
struct WaitOutcome {
  bool proceed = false;
  std::optional<std::string> change;
};

// Waits `delay` for a change on `changes`; "suspending" sets `suspended`; other changes
// end the wait unless `not_before` lies ahead. Stops (proceed false) when ctx ends.
WaitOutcome WaitForChange(const Ctx& ctx, Mailbox<std::string>& changes, std::chrono::nanoseconds delay,
                          bool* suspended, std::optional<std::chrono::steady_clock::time_point> not_before);

struct GenerationResult {
  Error outcome;
  DeviceGrant grant;
  uint64_t bytesIn = 0, bytesOut = 0;  // largest totals the generation reported
};

GenerationResult RunGeneration(const ControlOptions& options, const Ctx& run_ctx, const RunEnvironment& env,
                               const std::shared_ptr<NetworkPath>& path, DeviceGrant grant,
                               const std::function<void(const Update&)>& update);

}  // namespace velora::ternwick::exit
