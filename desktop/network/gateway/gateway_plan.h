// The console's gateway documents: the preview of what a gateway would change on a
// platform (no command is run; names derived from the owner carry the placeholder
// owner "0000000000000000"), and the read of a journal.
//
// Pure builders over the gateway section; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/foundation/gateway_rules.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kGatewayPlaceholderOwner = "0000000000000000";

// The preview document of a start request (its section normalized first, then
// checked); keys in lexical order.
Result<nlohmann::ordered_json> gatewayPlan(gatewaySpec spec);

// The journal document: {"journal", "live_health_checked"} or, without a journal file,
// {"journal_present": false, "live_health_checked": false, "state_file"}.
Result<nlohmann::ordered_json> gatewayStatusDocument(const GatewayConfig& section);

// Two-space indentation, <, > and & escaped, a final line end.
std::string gatewayJSONText(const nlohmann::ordered_json& document);

}  // namespace velora
