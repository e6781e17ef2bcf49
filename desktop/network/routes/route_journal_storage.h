// Reading and writing the owned-route journal file through the recovery state store
// (private folder, strict bounded reader, atomic private writer).
//
// No locks: the journal's callers serialise access. Any thread.
#pragma once

#include <optional>
#include <string>

#include "desktop/network/routes/route_journal_state.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// The decoded file, or nullopt when it does not exist. Rules are not checked here.
Result<std::optional<windowsRouteJournalState>> ReadRouteJournalFile(const std::string& path);
// Replaces the file with `state` (keys in file order, compact).
Error WriteRouteJournalFile(const std::string& path, const windowsRouteJournalState& state);
// Deletes the file; a missing file is success.
Error RemoveRouteJournalFile(const std::string& path);

}  // namespace velora
