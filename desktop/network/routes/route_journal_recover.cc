// RecoverContext: removes the journaled routes proven owned and unchanged.
#include <algorithm>
#include <unordered_map>

#include "desktop/network/routes/route_delete_batch.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_journal_lock.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// The reported rows that are exactly the requested ones (one per requested key).
std::vector<windowsOwnedRoute> ConfirmReported(const std::vector<windowsOwnedRoute>& requested,
                                               const std::vector<windowsOwnedRoute>& reported,
                                               std::vector<Error>* errors) {
  // The map points into requested, which must outlive it. For a repeated key the first route is
  // kept.
  std::unordered_map<std::string, const windowsOwnedRoute*> byKey;
  for (const windowsOwnedRoute& r : requested) byKey.emplace(windowsOwnedRouteKey(r), &r);
  std::unordered_map<std::string, int> reportedCount;
  // Counting first rejects every copy of a duplicated key, not just the later ones. If A and B
  // were requested and A, A, B reported, B is confirmed and each A adds an error.
  for (const windowsOwnedRoute& r : reported) ++reportedCount[windowsOwnedRouteKey(r)];
  std::vector<windowsOwnedRoute> confirmed;
  for (const windowsOwnedRoute& row : reported) {
    const std::string key = windowsOwnedRouteKey(row);
    auto it = byKey.find(key);
    if (it != byKey.end() && reportedCount[key] == 1 && sameWindowsOwnedRoute(row, *it->second)) {
      confirmed.push_back(row);
    } else {
      errors->push_back(Error::New("Windows route deletion reported an unrequested or ambiguous owned row"));
    }
  }
  return confirmed;
}

}  // namespace

// An empty kinds list selects every entry. After the snapshot, problems are collected instead of
// returned, so one bad route does not stop the others and the journal is still saved at the end.
Error windowsRouteJournal::RecoverContext(const Ctx& ctx, const std::vector<std::string>& kinds,
                                          const UnprovenRouteRelease& release) const {
  std::lock_guard<std::mutex> lock(RouteJournalLock());
  auto snap = snapshot(ctx);
  if (!snap.ok()) return snap.error();
  windowsRouteJournalState& state = snap->state;
  const windowsRouteInventory& inventory = snap->inventory;
  const std::string& boot = snap->boot;

  std::unordered_map<std::string, size_t> journalIndex;
  for (size_t i = 0; i < state.Entries.size(); ++i) journalIndex[windowsOwnedRouteKey(state.Entries[i].Route)] = i;
  // Entries are kept by default and leave the journal only when their route is found absent,
  // either in the snapshot or by the deletion check.
  std::vector<bool> keep(state.Entries.size(), true);
  std::vector<windowsOwnedRoute> deleteList;
  std::vector<Error> errors;
  const bool provenPending = pendingProven(state, boot);
  // Walks from the newest entry to the oldest, so routes are queued for deletion in reverse
  // journal order. Testing before decrementing keeps the unsigned index valid: three entries visit
  // 2, 1, 0, and an empty journal visits nothing.
  for (size_t n = state.Entries.size(); n-- > 0;) {
    const windowsRouteIntent& entry = state.Entries[n];
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), entry.Kind) == kinds.end()) continue;
    const std::string key = windowsOwnedRouteKey(entry.Route);
    auto present = windowsOwnedRoutePresent(InventoryRowsFor(inventory, key), entry.Route);
    if (!present.ok()) {
      errors.push_back(present.error());
    } else if (*present && entry.Status == kRouteStatusPending && !provenPending && !release) {
      // Without proof or a release callback the route is neither deleted nor forgotten, and its
      // entry stays pending.
      errors.push_back(pendingAmbiguous(key));
    } else if (*present) {
      // The callback hears of the unproven entry before any deletion starts, and the route is then
      // queued like the others.
      if (entry.Status == kRouteStatusPending && !provenPending) release(entry);
      deleteList.push_back(entry.Route);
    } else {
      keep[n] = false;  // already gone: nothing of it remains owned
    }
  }

  RouteBatchResult verified;
  if (auto* batch = dynamic_cast<windowsOwnedRouteBatchBackend*>(backend)) {
    // An error here does not end the recovery, because rows reported as deleted alongside it still
    // need checking.
    RouteBatchResult deleted = batch->DeleteBatch(ctx, deleteList);
    errors.push_back(deleted.err);
    const std::vector<windowsOwnedRoute> confirmed = ConfirmReported(deleteList, deleted.routes, &errors);
    std::function<Error(const windowsOwnedRoute&)> serialDelete;
    std::function<Error()> recheck;
    // Only a batch that qualifies here gets the one-by-one retry. For others both functions stay
    // empty, and the check just waits for the routes to disappear.
    if (windowsRouteDeleteBatchParallel(deleteList)) {
      recheck = [&]() -> Error {
        auto again = currentBoot(ctx);
        if (!again.ok()) return again.error();
        // The ownership evidence belongs to the boot seen in the snapshot. If the identity
        // changes, the check stops and the entries queued for deletion are preserved.
        if (*again != boot || (!state.BootID.empty() && *again != state.BootID)) {
          return Error::New("Windows route boot identity changed during deletion; preserving ownership");
        }
        return ctx->Err();
      };
      serialDelete = [&](const windowsOwnedRoute& route) -> Error {
        RouteBatchResult one = batch->DeleteBatch(ctx, {route});
        if (one.err) return one.err;
        // Success requires exactly the requested row back. An empty, longer or different report
        // counts as a failure even when err is empty.
        if (one.routes.size() != 1 || !sameWindowsOwnedRoute(one.routes[0], route)) {
          return Error::New("Windows route serial deletion did not confirm the requested owned row");
        }
        return {};
      };
    }
    verified = verifyDeletedRoutes(ctx, confirmed, kRouteDeleteCheckWait, kRouteDeleteCheckPoll, serialDelete, recheck);
  } else {
    // Without batch operations: single deletes in order, then the same deletion check.
    std::vector<windowsOwnedRoute> confirmed;
    for (const windowsOwnedRoute& route : deleteList) {
      // Cancelling also stops the check below, so routes already deleted keep their entries for
      // now. A later recovery finds them absent and drops them then.
      if (Error err = ctx->Err()) {
        errors.push_back(err);
        break;
      }
      if (Error err = backend->Delete(route)) {
        // The failed route is not confirmed, so its entry stays, and the loop goes on with the
        // next route.
        errors.push_back(Errorf("delete Windows route %s: %w", windowsOwnedRouteKey(route), err));
      } else {
        confirmed.push_back(route);
      }
    }
    verified = verifyDeletedRoutes(ctx, confirmed, kRouteDeleteCheckWait, kRouteDeleteCheckPoll, nullptr, nullptr);
  }
  errors.push_back(verified.err);
  // A backend's claim of deletion is not enough to drop an entry; the route must also have been
  // missing from a later listing.
  for (const windowsOwnedRoute& gone : verified.routes) {
    auto it = journalIndex.find(windowsOwnedRouteKey(gone));
    if (it != journalIndex.end() && sameWindowsOwnedRoute(state.Entries[it->second].Route, gone)) keep[it->second] = false;
  }

  std::vector<windowsRouteIntent> remaining;
  for (size_t i = 0; i < state.Entries.size(); ++i) {
    if (keep[i]) remaining.push_back(std::move(state.Entries[i]));
  }
  state.Entries = std::move(remaining);
  // Runs after errors and cancellation too, so entries whose routes are known to be gone do not
  // linger because another route failed.
  errors.push_back(save(state));
  return Error::Join(errors);
}

// Lists the table until all the routes are gone or the wait runs out. If serialDelete is given, it
// then retries the remaining ones once and lists a last time. The result holds the routes seen
// gone, with errors for the rest.
RouteBatchResult windowsRouteJournal::verifyDeletedRoutes(
    const Ctx& ctx, const std::vector<windowsOwnedRoute>& deleted, Clock::duration wait, Clock::duration poll,
    const std::function<Error(const windowsOwnedRoute&)>& serialDelete, const std::function<Error()>& recheck) const {
  const Clock::time_point deadline = Clock::now() + wait;
  const size_t n = deleted.size();
  // failed is final and takes a route out of later passes, while gone is set again from each new
  // listing.
  std::vector<bool> gone(n, false), failed(n, false);
  std::vector<Error> routeErrors(n);
  bool retried = false;
  const Error remains = Error::New("Windows route remains after deletion");

  // Returns no routes at all, even those already seen gone, so the caller keeps all of their
  // entries. Earlier route errors are joined with the reason.
  auto stop = [&](const Error& why) {
    std::vector<Error> all(routeErrors.begin(), routeErrors.end());
    all.push_back(why);
    return RouteBatchResult{{}, Error::Join(all)};
  };
  // Does nothing until the retry has run; from then on the boot is checked around the last
  // listing.
  auto runRecheck = [&]() -> Error { return retried && recheck ? recheck() : Error(); };

  for (;;) {
    if (Error err = ctx->Err()) return stop(err);
    if (Error err = runRecheck()) return stop(err);
    auto listed = backend->List();
    if (!listed.ok()) return stop(listed.error());
    if (Error err = ctx->Err()) return stop(err);
    // Repeated after List because the context or the boot may have changed while it ran, and such
    // a listing must not count as proof.
    if (Error err = runRecheck()) return stop(err);
    const windowsRouteInventory inventory = windowsRouteInventoryIndex(*listed);
    std::vector<size_t> stillPresent;
    for (size_t i = 0; i < n; ++i) {
      if (failed[i]) continue;
      auto present = windowsOwnedRoutePresent(InventoryRowsFor(inventory, windowsOwnedRouteKey(deleted[i])), deleted[i]);
      if (!present.ok()) {
        failed[i] = true;
        gone[i] = false;
        routeErrors[i] = Error::Join({present.error(), remains});
      } else {
        // A route missing in one listing and back in the next counts as present again.
        gone[i] = !*present;
        if (*present) stillPresent.push_back(i);
      }
    }
    // After the retry this listing is final, whatever it shows.
    if (stillPresent.empty() || retried) break;
    const Clock::time_point now = Clock::now();
    if (now < deadline) {
      // The pause is cut to the time left, so with 20 ms remaining and a 50 ms poll it waits 20
      // ms. The table is then listed once more before the retry.
      if (ctx->WaitFor(std::min<Clock::duration>(deadline - now, poll))) return stop(ctx->Err());
      continue;
    }
    if (!serialDelete) break;
    if (recheck) {
      // Called directly because runRecheck is still inactive here, and the boot must be confirmed
      // before anything is deleted again.
      if (Error err = recheck()) return stop(err);
    }
    for (size_t i : stillPresent) {
      if (Error err = ctx->Err()) return stop(err);
      if (Error err = serialDelete(deleted[i])) {
        // The route keeps this specific error and is left out of the last listing, so it is not
        // reported as gone.
        failed[i] = true;
        routeErrors[i] = err;
      }
    }
    retried = true;
  }

  RouteBatchResult result;
  // Each route ends in one of three ways: returned as gone, failed with its own error, or still
  // present with the general one. If A is gone, B's retry failed and C remains, routes holds A and
  // err joins the errors of B and C.
  for (size_t i = 0; i < n; ++i) {
    if (gone[i]) {
      result.routes.push_back(deleted[i]);
    } else if (!failed[i]) {
      routeErrors[i] = remains;
    }
  }
  result.err = Error::Join(routeErrors);
  return result;
}

}  // namespace velora
