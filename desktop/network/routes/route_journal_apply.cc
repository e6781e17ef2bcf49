// ApplyContext: preflight, pending write, add, commit, verify.
#include <unordered_map>

#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_journal_lock.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Adds routes one at a time for a backend without batch operations, stopping at the
// first failure, so the result has the same meaning as a native AddBatch.
RouteBatchResult AddEach(const Ctx& ctx, windowsOwnedRouteBackend& backend,
                         const std::vector<windowsOwnedRoute>& routes) {
  // After a failure, routes holds the adds that succeeded before it and err holds the reason, so
  // the caller can still journal the partial result. With five routes and the third failing, two
  // are returned along with the error.
  RouteBatchResult result;
  for (const windowsOwnedRoute& route : routes) {
    if (Error err = ctx->Err()) {
      result.err = err;
      return result;
    }
    if (Error err = backend.Add(route)) {
      result.err = err;
      return result;
    }
    result.routes.push_back(route);
  }
  return result;
}

// Interface indexes of the inventory rows per prefix, for split-default ownership.
std::unordered_map<std::string, std::vector<int>> PrefixOwners(const std::vector<windowsOwnedRoute>& rows) {
  std::unordered_map<std::string, std::vector<int>> owners;
  // A row whose prefix cannot be computed is left out rather than failing the whole map.
  for (const windowsOwnedRoute& row : rows) {
    auto prefix = windowsRoutePrefix(row.Spec);
    if (prefix.ok()) owners[*prefix].push_back(row.Spec.InterfaceIndex);
  }
  return owners;
}

}  // namespace

// Intents are taken by value because Status is overwritten here. Each refusal in the intent loop
// returns before the first save, so a rejected batch leaves both the journal file and the route
// table as they were.
Error windowsRouteJournal::ApplyContext(const Ctx& ctx, std::vector<windowsRouteIntent> intents) const {
  // The clock starts before the lock is taken, so the preflight time includes waiting for another
  // apply or recovery.
  Clock::time_point stage = Clock::now();
  std::lock_guard<std::mutex> lock(RouteJournalLock());
  if (Error err = ctx->Err()) return err;

  auto snap = snapshot(ctx);
  if (!snap.ok()) return snap.error();
  windowsRouteJournalState& state = snap->state;
  const windowsRouteInventory& inventory = snap->inventory;
  const std::string& boot = snap->boot;
  // Entries are dropped only when both boot identities are known and differ; an empty one on
  // either side keeps them. This changes the state in memory, and the file follows only if a later
  // save runs.
  if (!state.BootID.empty() && !boot.empty() && state.BootID != boot) state.Entries.clear();
  if (!boot.empty()) state.BootID = boot;

  auto* batch = dynamic_cast<windowsOwnedRouteBatchBackend*>(backend);
  // Without batch operations entries are journaled without the pending marking.
  const std::string toAddStatus = batch ? kRouteStatusPending : "";
  const auto prefixOwners = PrefixOwners(snap->listed);
  std::unordered_map<std::string, size_t> journalIndex;
  // The stored positions stay valid through the intent loop, which appends to Entries but does not
  // remove or reorder them.
  for (size_t i = 0; i < state.Entries.size(); ++i) journalIndex[windowsOwnedRouteKey(state.Entries[i].Route)] = i;
  std::unordered_map<std::string, windowsOwnedRoute> batchMap;
  std::vector<windowsOwnedRoute> addList;
  const bool provenPending = pendingProven(state, boot);
  bool confirmedPending = false;  // a pending entry proven owned is rewritten as created

  for (windowsRouteIntent& intent : intents) {
    if (!validWindowsRouteIntentKind(intent.Kind)) return Errorf("invalid Windows route intent kind %q", intent.Kind);
    if (Error err = intent.Route.validate()) return err;
    const std::string key = windowsOwnedRouteKey(intent.Route);
    if (auto planned = batchMap.find(key); planned != batchMap.end()) {
      if (!sameWindowsOwnedRoute(planned->second, intent.Route)) return Error::New("conflicting Windows route batch");
      continue;
    }
    if (auto journaled = journalIndex.find(key); journaled != journalIndex.end()) {
      windowsRouteIntent& entry = state.Entries[journaled->second];
      if (!sameWindowsOwnedRoute(entry.Route, intent.Route)) return Error::New("conflicting Windows route intent");
      auto present = windowsOwnedRoutePresent(InventoryRowsFor(inventory, key), intent.Route);
      if (!present.ok()) return present.error();
      if (!*present) {
        entry.Status = toAddStatus;  // re-added; the entry keeps its recorded kind
        batchMap.emplace(key, intent.Route);
        addList.push_back(intent.Route);
      } else if (entry.Status == kRouteStatusPending) {
        // The route exists but nothing proves that this journal's add made it, so the apply stops
        // instead of claiming it.
        if (!provenPending) return pendingAmbiguous(key);
        entry.Status = kRouteStatusCreated;  // our exclusive add made it before a crash
        confirmedPending = true;
      }
      continue;
    }
    const bool vpn = intent.Kind == "vpn";
    if (vpn) {
      const std::string prefix = *windowsRoutePrefix(intent.Route.Spec);
      if (auto owners = prefixOwners.find(prefix); owners != prefixOwners.end()) {
        for (int index : owners->second) {
          if (index != intent.Route.Spec.InterfaceIndex) {
            return Errorf("another interface owns Windows split-default route %s", prefix);
          }
        }
      }
    }
    bool matched = false;
    for (const windowsOwnedRoute& row : InventoryRowsFor(inventory, key)) {
      const bool match = normalizeWindowsInterfaceGUID(row.InterfaceGUID) == intent.Route.InterfaceGUID &&
                         (vpn ? sameWindowsOwnedRoute(row, intent.Route)
                              : (row.Spec.Gateway == intent.Route.Spec.Gateway || row.Spec.Gateway == "0.0.0.0"));
      if (!match) return Errorf("Windows route conflicts with an existing route: %s", FormatPlusV(row.Spec));
      matched = true;
    }
    if (matched) {
      // Even an identical row is refused for vpn, because the journal has no entry showing
      // ownership.
      if (vpn) return Errorf("Windows split-default route is pre-existing and unowned: %s", key);
      continue;  // exists and is not owned: neither journaled nor added
    }
    // Whatever status the caller passed is replaced.
    intent.Status = toAddStatus;
    batchMap.emplace(key, intent.Route);
    addList.push_back(intent.Route);
    journalIndex[key] = state.Entries.size();
    state.Entries.push_back(intent);
  }

  Report(kStageApplyPreflight, stage);
  // A pending entry promoted to created must reach the file even when nothing is added. Without
  // such a change the journal is not rewritten.
  if (addList.empty()) return confirmedPending ? save(state) : Error();

  stage = Clock::now();
  // The save must come before the native add: a crash in between then leaves a record of the
  // routes that may exist. If it fails, no route has been touched.
  if (Error err = save(state)) return err;
  Report(kStageJournalPending, stage);

  stage = Clock::now();
  // An error in added does not return here, since routes created before it still have to be
  // committed.
  RouteBatchResult added = batch ? batch->AddBatch(ctx, addList) : AddEach(ctx, *backend, addList);
  Report(kStageNativeAdd, stage);

  stage = Clock::now();
  const windowsRouteInventory createdIndex = windowsRouteInventoryIndex(added.routes);
  std::vector<windowsRouteIntent> committed;
  committed.reserve(state.Entries.size());
  // Entries outside this batch pass through unchanged. A batch entry survives only if the backend
  // reported the same route as created, so failed adds leave the journal, including failed re-adds
  // of older entries.
  for (windowsRouteIntent& entry : state.Entries) {
    const std::string key = windowsOwnedRouteKey(entry.Route);
    if (batchMap.count(key) == 0) {
      committed.push_back(std::move(entry));
      continue;
    }
    for (const windowsOwnedRoute& created : InventoryRowsFor(createdIndex, key)) {
      if (sameWindowsOwnedRoute(created, entry.Route)) {
        entry.Status = batch ? kRouteStatusCreated : "";
        committed.push_back(std::move(entry));
        // The loop must end here, because entry has been moved from and its route can no longer be
        // compared.
        break;
      }
    }
  }
  state.Entries = std::move(committed);
  if (Error err = save(state)) return Error::Join({added.err, err});
  Report(kStageJournalCommit, stage);

  stage = Clock::now();
  auto relisted = backend->List();
  if (!relisted.ok()) return Error::Join({added.err, relisted.error()});
  const windowsRouteInventory after = windowsRouteInventoryIndex(*relisted);
  std::vector<Error> unverified;
  // Verification only adds errors. A route missing from the new listing keeps its created entry,
  // so a later recovery still considers it.
  for (const windowsOwnedRoute& created : added.routes) {
    auto present = windowsOwnedRoutePresent(InventoryRowsFor(after, windowsOwnedRouteKey(created)), created);
    if (present.ok() && *present) continue;
    if (!present.ok()) unverified.push_back(present.error());
    unverified.push_back(Errorf("Windows route write could not be verified: %s", FormatPlusV(created.Spec)));
  }
  Report(kStageApplyVerify, stage);
  return Error::Join({added.err, Error::Join(unverified)});
}

}  // namespace velora
