// System sleep and shutdown notifications from logind on the system bus
// (org.freedesktop.login1.Manager PrepareForSleep and PrepareForShutdown). Only signals
// sent by the bus name org.freedesktop.login1 count. Callbacks run on the GLib main loop.
#pragma once

#include <functional>
#include <memory>

#include "internal/runtime/result.h"

namespace velora {

struct LogindPowerHandlers {
  std::function<void()> suspend;   // PrepareForSleep(true)
  std::function<void()> resume;    // PrepareForSleep(false)
  std::function<void()> shutdown;  // PrepareForShutdown(true)
};

class LogindPowerWatch {
 public:
  virtual ~LogindPowerWatch() = default;  // stops watching
};

// Subscribes on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set); an error when the
// bus cannot be reached.
Result<std::unique_ptr<LogindPowerWatch>> WatchLogindPower(LogindPowerHandlers handlers);

}  // namespace velora
