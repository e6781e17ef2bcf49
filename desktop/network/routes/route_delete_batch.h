// The delete-batch runner under the native backends' DeleteBatch.
//
// Applies a per-route delete operation to a list of routes: on the calling thread for
// small batches, on 8 workers sharing one cursor for 64 or more routes with pairwise
// different keys (two deletions of one key never run at the same time). Cancellation
// stops the workers from taking further routes; routes already taken finish.
//
// Stateless; the delete operation must be safe to call from 8 threads at once.
#pragma once

#include <functional>
#include <vector>

#include "desktop/network/routes/route_backend.h"

namespace velora {

inline constexpr size_t kParallelRouteDeleteMinimum = 64;
inline constexpr int kParallelRouteDeleteWorkers = 8;

// At least 64 routes and no route key twice.
bool windowsRouteDeleteBatchParallel(const std::vector<windowsOwnedRoute>& routes);

// The routes whose deletion succeeded, in list order, and the joined errors ("delete
// Windows route <key>: <cause>" per failed route, then the context's error).
RouteBatchResult runWindowsRouteDeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes,
                                            const std::function<Error(const windowsOwnedRoute&)>& deleteOne);

}  // namespace velora
