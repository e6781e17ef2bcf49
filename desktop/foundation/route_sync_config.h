// The `route_sync` section of the client configuration: route sync on or off, the
// control service and the journal of synchronized routes. Plain data.
#pragma once

#include <string>

#include "desktop/foundation/build_platform.h"

namespace velora {

struct RouteSyncConfig {
  bool Enabled = false;    // "enabled"
  std::string ControlURL;  // "control_url", omitted when empty
  std::string StateFile;   // "state_file", omitted when empty

  friend bool operator==(const RouteSyncConfig&, const RouteSyncConfig&) = default;
};

// The platform whose rules the route-sync checks apply on this build (clean paths, the
// full-tunnel policy).
inline constexpr const char* kRouteSyncHostPlatform = kBuildPlatform;

// A copy of the section; with no state file and a device id, the journal is
// "<device id>.json" in the "routes" folder of the advanced state directory.
RouteSyncConfig normalizedRouteSyncConfig(const RouteSyncConfig& section, const std::string& device_id);

// Whether `path` is absolute and equal to its own cleaned form on `platform` (no "." or
// ".." parts, no doubled or trailing separator; on "windows" a drive path with only
// backslashes).
bool routeSyncCleanAbsolutePath(const std::string& path, const std::string& platform);

}  // namespace velora
