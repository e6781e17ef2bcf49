// The gateway journal: the private JSON record of everything a running gateway changed
// on the machine (its spec, phase, forwarding ownership and return routes), written
// before each change so a crash, a failed start or a later run undoes exactly what this
// gateway owns.
//
// The encoder writes the members in their fixed order (two-space indentation, route
// and probe members sorted); the reader refuses anything it could misread: more than
// 1 MiB, a foreign version or owner, a spec that fails its check, forwarding ownership
// that does not add up, routes for sources that are not configured.
//
// Stateless functions; the gateway manager serialises access to one journal.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "desktop/foundation/gateway_rules.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kGatewayJournalMaxBytes = 1048576;

// Return-route states.
inline constexpr const char* kGatewayRoutePending = "pending";
inline constexpr const char* kGatewayRouteCreated = "created";
inline constexpr const char* kGatewayRouteBorrowed = "borrowed";

struct gatewayState {
  int version = 1;
  std::string owner;  // 16 lower-case hex digits
  gatewaySpec spec;
  std::string recorded_phase;  // "preparing", "active", "cleanup_failed"
  std::string forwarding_before = "0";
  bool forwarding_changed = false;
  std::string windows_json;  // the Windows identity record as JSON text; "" when absent
  std::map<std::string, std::string> routes;

  friend bool operator==(const gatewayState&, const gatewayState&) = default;
};

std::string encodeGatewayState(const gatewayState& state);
// The same documents as JSON values, members in their fixed order (the console prints
// them inside its own documents).
nlohmann::ordered_json gatewaySpecJSON(const gatewaySpec& spec);
nlohmann::ordered_json gatewayStateJSON(const gatewayState& state);
// The reader's rules on the bytes of a journal.
Result<gatewayState> decodeGatewayState(std::string_view bytes);

// Refuses a path that exists as anything but a regular file; prepares the private
// folder; replaces the file atomically with a private one.
Error writeGatewayState(const std::string& path, const gatewayState& state);
// Not following links; a private regular file of at most 1 MiB; then decodeGatewayState.
Result<gatewayState> readGatewayState(const std::string& path);

// Whether the path exists (not following links); an error other than absence is
// returned as such.
Result<bool> gatewayStatePresent(const std::string& path);

}  // namespace velora
