// The owned-route journal: the only way a connection adds IPv4 routes, and the only
// way it removes them again.
//
// `ApplyContext` journals the routes to add as "pending", adds them through the
// backend, rewrites the journal with the confirmed ones as "created" and verifies them.
// `RecoverContext` removes only routes that the journal records and that are still
// present exactly as recorded and proven owned (a "pending" entry only when the backend
// tags its rows and the journal is of this boot, or when an explicit repair releases it), proves each deletion by listing again, and rewrites the
// journal to what is still owned. A journal written in another boot is honoured only
// while none of its keys is present.
//
// The handle is cheap and holds no copy of the file. The backend is not owned and must
// outlive the handle. ApplyContext and RecoverContext hold one process-wide lock for
// their whole run, so they never interleave; load and save take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/routes/route_backend.h"
#include "desktop/network/routes/route_journal_state.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Stage names reported to the timing hook by ApplyContext, in order.
inline constexpr char kStageApplyPreflight[] = "route_apply_preflight";
inline constexpr char kStageJournalPending[] = "route_journal_pending";
inline constexpr char kStageNativeAdd[] = "route_native_add";
inline constexpr char kStageJournalCommit[] = "route_journal_commit";
inline constexpr char kStageApplyVerify[] = "route_apply_verify";

// The cause of every "pending Windows route ownership is ambiguous" error: a route that
// may be someone else's is kept until an explicit repair releases it.
inline const Error kErrUnprovenRouteOwnership = Error::New("route ownership cannot be proven");

// Shown each pending route whose ownership cannot be proven, right before an explicit
// repair removes it with its entry.
using UnprovenRouteRelease = std::function<void(const windowsRouteIntent& entry)>;

// Called right after a stage ends, with the stage's name and start time. Must not block.
using RouteJournalTiming = std::function<void(std::string_view stage, Clock::time_point start)>;

// The journal file in the recovery state folder: networkStatePath(kWindowsRouteJournalFile).
std::string DefaultRouteJournalPath();

// Wait and poll interval of the deletion check run by recovery.
inline constexpr Clock::duration kRouteDeleteCheckWait = std::chrono::milliseconds(500);
inline constexpr Clock::duration kRouteDeleteCheckPoll = std::chrono::milliseconds(25);

// Fails when the journal comes from another boot (both identities non-empty and
// different) and any of its keys has a row in `inventory`.
Error windowsRouteJournalBootCheck(const windowsRouteJournalState& state, const std::string& currentBoot,
                                   const std::vector<windowsOwnedRoute>& inventory);

struct windowsRouteJournal {
  std::string path;
  windowsOwnedRouteBackend* backend = nullptr;  // not owned
  RouteJournalTiming timing;                    // may be empty

  // The validated file; a missing file gives version 1 and no entries.
  Result<windowsRouteJournalState> load() const;
  // Writes the state; with no entries deletes the file instead.
  Error save(const windowsRouteJournalState& state) const;
  // The backend's boot identity, or "" when it cannot tell.
  Result<std::string> currentBoot(const Ctx& ctx) const;

  Error ApplyContext(const Ctx& ctx, std::vector<windowsRouteIntent> intents) const;
  // Removes the owned routes of `kinds` (all kinds when empty). With `release`, pending
  // routes whose ownership cannot be proven are shown to it and removed too.
  Error RecoverContext(const Ctx& ctx, const std::vector<std::string>& kinds = {},
                       const UnprovenRouteRelease& release = nullptr) const;

  // Proves that `deleted` routes left the table: polls the inventory until `wait` has
  // passed; with `serialDelete` and `recheck` given, deletes stragglers once more one by
  // one and polls once more. Returns the routes proven gone, in input order.
  RouteBatchResult verifyDeletedRoutes(const Ctx& ctx, const std::vector<windowsOwnedRoute>& deleted,
                                       Clock::duration wait, Clock::duration poll,
                                       const std::function<Error(const windowsOwnedRoute&)>& serialDelete,
                                       const std::function<Error()>& recheck) const;

 private:
  // What apply and recovery both start from: the journal, the live table indexed by
  // route key, and the boot identity, after the boot check passed.
  struct Snapshot {
    windowsRouteJournalState state;
    std::vector<windowsOwnedRoute> listed;
    windowsRouteInventory inventory;
    std::string boot;
  };
  Result<Snapshot> snapshot(const Ctx& ctx) const;
  // Whether a "pending" entry of `state` that is present exactly as journaled is proven
  // owned: the backend tags its rows and the journal was written on boot `boot`.
  bool pendingProven(const windowsRouteJournalState& state, const std::string& boot) const;
  // The error that keeps a present pending entry of `key`.
  static Error pendingAmbiguous(const std::string& key);

  void Report(std::string_view stage, Clock::time_point start) const {
    if (timing) timing(stage, start);
  }
};

}  // namespace velora
