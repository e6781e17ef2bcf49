/*
 * Deletes a list of routes through a caller's function and gathers the outcome per route. Workers
 * claim indexes from a shared cursor and write only to their own slots; results are read after the
 * joins, in list order whatever order the deletions finished in.
 */
#include "desktop/network/routes/route_delete_batch.h"

#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal/runtime/format.h"

namespace velora {

bool windowsRouteDeleteBatchParallel(const std::vector<windowsOwnedRoute>& routes) {
  if (routes.size() < kParallelRouteDeleteMinimum) return false;
  std::unordered_set<std::string> keys;
  for (const windowsOwnedRoute& r : routes) {
    // A repeated key sends the whole batch to the calling thread.
    if (!keys.insert(windowsOwnedRouteKey(r)).second) return false;
  }
  return true;
}

RouteBatchResult runWindowsRouteDeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes,
                                            const std::function<Error(const windowsOwnedRoute&)>& deleteOne) {
  if (routes.empty()) return {};
  struct Slot {
    bool attempted = false;
    Error err;
  };
  std::vector<Slot> slots(routes.size());
  std::mutex cursorMu;
  size_t cursor = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(cursorMu);
        // Cancellation and the end of the list are checked under the lock, before an index is
        // claimed.
        if (ctx->Done() || cursor >= routes.size()) return;
        i = cursor++;
      }
      slots[i].attempted = true;
      slots[i].err = deleteOne(routes[i]);
    }
  };
  if (windowsRouteDeleteBatchParallel(routes)) {
    std::vector<std::thread> workers;
    workers.reserve(kParallelRouteDeleteWorkers);
    for (int w = 0; w < kParallelRouteDeleteWorkers; ++w) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();
  } else {
    worker();
  }
  RouteBatchResult result;
  std::vector<Error> errors;
  for (size_t i = 0; i < routes.size(); ++i) {
    // Routes never claimed because of cancellation appear neither as deleted nor as failed.
    if (!slots[i].attempted) continue;
    if (slots[i].err) {
      errors.push_back(Errorf("delete Windows route %s: %w", windowsOwnedRouteKey(routes[i]), slots[i].err));
    } else {
      result.routes.push_back(routes[i]);
    }
  }
  // Added even when it is success, which must not turn a clean batch into an error.
  errors.push_back(ctx->Err());
  result.err = Error::Join(errors);
  return result;
}

}  // namespace velora
