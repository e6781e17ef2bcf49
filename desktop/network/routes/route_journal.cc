/*
 * Supplies the groundwork shared by apply and recovery: the process-wide lock, reading and writing
 * the journal file, the boot and ownership checks, and the snapshot that combines journal, live
 * table and boot identity. Optional backend abilities are found by `dynamic_cast`, and a backend
 * lacking one gets the cautious answer.
 */
#include "desktop/network/routes/route_journal.h"

#include "desktop/network/routes/route_journal_lock.h"
#include "desktop/network/routes/route_journal_storage.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/format.h"

namespace velora {

std::mutex& RouteJournalLock() {
  // A function-local static is created once, even when threads race to the first call.
  static std::mutex mu;
  return mu;
}

std::string DefaultRouteJournalPath() { return networkStatePath(kWindowsRouteJournalFile); }

Error windowsRouteJournalBootCheck(const windowsRouteJournalState& state, const std::string& currentBoot,
                                   const std::vector<windowsOwnedRoute>& inventory) {
  // An unknown identity on either side cannot prove a reboot, so the check passes.
  if (state.BootID.empty() || currentBoot.empty() || state.BootID == currentBoot) return {};
  const windowsRouteInventory index = windowsRouteInventoryIndex(inventory);
  for (const windowsRouteIntent& e : state.Entries) {
    // The key alone decides: a row with another gateway or metric still blocks a journal from
    // another boot.
    if (index.count(windowsOwnedRouteKey(e.Route)) != 0) {
      return Error::New("Windows route journal belongs to another boot; preserving matching routes");
    }
  }
  return {};
}

Result<windowsRouteJournalState> windowsRouteJournal::load() const {
  auto read = ReadRouteJournalFile(path);
  if (!read.ok()) return read.error();
  // A missing file is a normal empty state; a read error is not.
  if (!read->has_value()) return windowsRouteJournalState{};
  windowsRouteJournalState state = std::move(**read);
  // Callers never see entries that failed validation.
  if (Error err = ValidateRouteJournal(state)) return err;
  return state;
}

Error windowsRouteJournal::save(const windowsRouteJournalState& state) const {
  if (state.Entries.empty()) return RemoveRouteJournalFile(path);
  return WriteRouteJournalFile(path, state);
}

Result<std::string> windowsRouteJournal::currentBoot(const Ctx& ctx) const {
  if (auto* boot = dynamic_cast<windowsOwnedRouteBootBackend*>(backend)) return boot->BootID(ctx);
  return std::string();
}

bool windowsRouteJournal::pendingProven(const windowsRouteJournalState& state, const std::string& boot) const {
  auto* tagged = dynamic_cast<windowsOwnedRouteTaggedBackend*>(backend);
  // An empty boot identity proves nothing, even when the journal's is empty too.
  return tagged != nullptr && tagged->OwnedRowsTagged() && !boot.empty() && state.BootID == boot;
}

Error windowsRouteJournal::pendingAmbiguous(const std::string& key) {
  // The attached cause lets callers recognise this case without comparing text.
  return Error::WithCauses(Sprintf("pending Windows route ownership is ambiguous; preserving it: %s", key),
                           {kErrUnprovenRouteOwnership});
}

Result<windowsRouteJournal::Snapshot> windowsRouteJournal::snapshot(const Ctx& ctx) const {
  auto loaded = load();
  if (!loaded.ok()) return loaded.error();
  Snapshot s;
  s.state = std::move(loaded).value();
  // The journal is loaded first, so an unreadable one stops the run before the backend is asked
  // for anything.
  auto listed = backend->List();
  if (!listed.ok()) return listed.error();
  s.listed = std::move(listed).value();
  s.inventory = windowsRouteInventoryIndex(s.listed);
  auto boot = currentBoot(ctx);
  if (!boot.ok()) return boot.error();
  s.boot = *boot;
  // Last, because it needs all three parts; no snapshot is handed out if it fails.
  if (Error err = windowsRouteJournalBootCheck(s.state, s.boot, s.listed)) return err;
  return s;
}

}  // namespace velora
