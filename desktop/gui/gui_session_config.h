// From a saved profile to the Config of a connection, and the endpoint text shown for it.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/foundation/config.h"
#include "desktop/gui/gui_profile.h"

namespace velora {

// The profile's base configuration (the defaults with IPv6 management on when it has
// none) overlaid with the profile's own fields and `password`, range-checked, given the
// desktop core log when it names no log file, and validated.
Result<Config> configFromGUIProfile(const std::string& password, const GUIProfile& profile);

// The MTU check with IPv6 from the profile, else its base configuration, else off, in
// the profile's language.
Error validateGUIProfileTunnelMTU(const GUIProfile& profile);

// "host:port", the host trimmed and in brackets when it contains a colon.
std::string formatGUIEndpoint(std::string_view host, int64_t port);

}  // namespace velora
