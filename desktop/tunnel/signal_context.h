// A context that ends when the user interrupts or the system asks the process to stop
// (Ctrl+C / SIGINT, SIGTERM, and a hang-up / SIGHUP; on Windows the console control
// events, closing the console, logoff and shutdown counting as a hang-up).
//
// Thread-safe. Any number of such contexts may listen at once.
#pragma once

#include <functional>
#include <memory>

#include "internal/runtime/context.h"

namespace velora {

// Stops listening when destroyed (the context itself stays as it is).
class SignalListener {
 public:
  virtual ~SignalListener() = default;
};

// A hang-up is the session going away (terminal closed, logoff): the system often sends
// more than one for a single event, so it is never a deliberate request.
enum class InterruptSignal { kInterrupt, kTerminate, kHangUp };

// A child of `parent` that is cancelled by an interrupt or terminate signal while the
// returned listener lives.
Ctx WithInterruptSignals(const Ctx& parent, std::unique_ptr<SignalListener>* listener);

// Calls `on_signal` for every interrupt or terminate signal while the returned listener
// lives (on the router's own thread; keep it short).
std::unique_ptr<SignalListener> ListenForInterruptSignals(std::function<void(InterruptSignal)> on_signal);

}  // namespace velora
