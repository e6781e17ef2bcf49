#include "desktop/network/routes/route_journal_storage.h"

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/atomic_file.h"

namespace velora {

Result<std::optional<windowsRouteJournalState>> ReadRouteJournalFile(const std::string& path) {
  windowsRouteJournalState state;
  Error err = readNetworkState(path, [&](const nlohmann::json& value) -> Error {
    auto decoded = DecodeRouteJournalValue(value);
    if (!decoded.ok()) return decoded.error();
    state = std::move(decoded).value();
    return {};
  });
  if (err.Is(kErrStateFileNotExist)) return std::optional<windowsRouteJournalState>();
  if (err) return err;
  return std::optional<windowsRouteJournalState>(std::move(state));
}

Error WriteRouteJournalFile(const std::string& path, const windowsRouteJournalState& state) {
  // The same steps as writeNetworkState (private folder and target checks, then an
  // atomic private write); the bytes are encoded here because the file's key order is
  // part of its format and the store's encoder sorts keys.
  if (Error err = prepareStateWrite(path)) return err;
  return WriteStateFileAtomic(path, EncodeRouteJournal(state), 0600);
}

Error RemoveRouteJournalFile(const std::string& path) { return removeNetworkState(path); }

}  // namespace velora
