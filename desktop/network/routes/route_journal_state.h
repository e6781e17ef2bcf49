// The owned-route journal file: its records, their JSON form and their rules.
//
// The file "windows-owned-routes-v1.json" holds one object: "version" (1), "boot_id"
// (left out when empty) and "entries", each entry {"kind", "route" {"route"
// {"Destination", "Netmask", "Gateway", "InterfaceIndex", "Metric"}, "interface_guid",
// "protocol", "policy_store"}, "status" (left out when empty)} in that key order,
// written compactly. Parsing is strict: unknown keys and wrong types are refused.
//
// Pure functions; thread-safe; portable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr char kRouteStatusPending[] = "pending";
inline constexpr char kRouteStatusCreated[] = "created";

struct windowsRouteIntent {
  std::string Kind;  // "server", "exclude", "protection" or "vpn"
  windowsOwnedRoute Route;
  std::string Status;  // "pending", "created" or empty

  friend bool operator==(const windowsRouteIntent&, const windowsRouteIntent&) = default;
};

struct windowsRouteJournalState {
  int Version = 1;
  std::string BootID;
  std::vector<windowsRouteIntent> Entries;
};

bool validWindowsRouteIntentKind(std::string_view kind);

// The compact JSON text of the state, keys in file order.
std::string EncodeRouteJournal(const windowsRouteJournalState& state);
// Decodes a parsed value strictly (unknown keys and wrong types are refused). Does not
// apply the journal rules; see ValidateRouteJournal.
Result<windowsRouteJournalState> DecodeRouteJournalValue(const nlohmann::json& value);
// Parses exactly one JSON value from stored bytes (trailing data refused), then decodes it.
Result<windowsRouteJournalState> DecodeRouteJournal(std::string_view bytes);
// Version, boot identity length, kinds, owned-route checks, statuses, unique keys.
Error ValidateRouteJournal(const windowsRouteJournalState& state);

}  // namespace velora
