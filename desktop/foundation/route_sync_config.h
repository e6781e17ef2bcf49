// The `route_sync` section of the client configuration: route sync on or off, the
// control service and the journal of synchronized routes. Plain data.
#pragma once

#include <string>

namespace velora {

struct RouteSyncConfig {
  bool Enabled = false;    // "enabled"
  std::string ControlURL;  // "control_url", omitted when empty
  std::string StateFile;   // "state_file", omitted when empty

  friend bool operator==(const RouteSyncConfig&, const RouteSyncConfig&) = default;
};

}  // namespace velora
