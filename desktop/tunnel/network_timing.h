// Timing lines of the network set-up and clean-up stages: one DEBUG "NET" line per stage
// with its elapsed whole milliseconds (developer detail, kept out of the user's log at
// the usual level). Only the known clean-up stage names are logged.
#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"

namespace velora {

inline constexpr std::string_view kCleanupStages[] = {
    "snapshot",       "tun_close",       "dns_restore",        "ipv6_restore",        "advanced_stop",       "dns_proxy_stop",
    "restore_windows", "disconnect_total", "route_monitor_stop", "owned_route_recover", "disconnect_lock_wait"};

inline void LogCleanupTiming(const TunnelLog& log, std::string_view stage, Clock::time_point start) {
  if (std::find(std::begin(kCleanupStages), std::end(kCleanupStages), stage) == std::end(kCleanupStages)) return;
  log.Raw(TunnelLogLevel::kDebug, "NET", "Network cleanup timing: stage=%s elapsed_ms=%d", stage,
          static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

// One DEBUG "NET" line for a stage of the network set-up.
inline void LogSetupTiming(const TunnelLog& log, std::string_view stage, Clock::time_point start) {
  log.Raw(TunnelLogLevel::kDebug, "NET", "Network setup timing: stage=%s elapsed_ms=%d", stage,
          static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

}  // namespace velora
