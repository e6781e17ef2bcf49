// The JSON form of PhysicalNetworkProfile (also the "profile" of the recovery snapshot).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/network/physical/physical_profile.h"
#include "internal/runtime/result.h"

namespace velora {

// The JSON object (keys in field order; index, GUID, addresses, mask, router, servers and
// SSID omitted when empty; captured_at as RFC 3339 local time with its offset).
nlohmann::ordered_json PhysicalProfileToJSON(const PhysicalNetworkProfile& profile);
Result<PhysicalNetworkProfile> PhysicalProfileFromJSON(const nlohmann::json& value);
// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local offset;
// the zero time point is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace velora
