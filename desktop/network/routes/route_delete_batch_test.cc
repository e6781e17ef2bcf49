/*
 * Exercises the delete-batch runner with fake delete functions that record thread ids or count
 * calls. It covers the choice between the calling thread and the workers on both sides of the
 * 64-route limit, the order of results, single failures, cancellation before the start and an
 * empty list.
 */
#include "desktop/network/routes/route_delete_batch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "desktop/network/routes/route_test_util.h"

namespace velora {
namespace {

using testing_routes::HostRoute;

// The parallel case needs `HostRoute` to give each index its own key.
std::vector<windowsOwnedRoute> Routes(int n) {
  std::vector<windowsOwnedRoute> routes;
  for (int i = 0; i < n; ++i) routes.push_back(HostRoute(i));
  return routes;
}

TEST(RouteDeleteBatchTest, SmallOrRepeatedBatchesRunOnTheCallingThread) {
  EXPECT_FALSE(windowsRouteDeleteBatchParallel(Routes(63)));
  EXPECT_TRUE(windowsRouteDeleteBatchParallel(Routes(64)));
  std::vector<windowsOwnedRoute> repeated = Routes(64);
  // Still 64 routes, but two now share a key, which alone rules out the workers.
  repeated[10] = repeated[3];
  EXPECT_FALSE(windowsRouteDeleteBatchParallel(repeated));

  for (const auto& routes : {Routes(63), repeated}) {
    std::set<std::thread::id> threads;
    // The set is filled without a lock, which is sound only because both batches stay on this
    // thread.
    RouteBatchResult r = runWindowsRouteDeleteBatch(Context::Background(), routes, [&](const windowsOwnedRoute&) {
      threads.insert(std::this_thread::get_id());
      return Error();
    });
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.routes, routes);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(RouteDeleteBatchTest, SixtyFourDistinctRoutesRunOnEightWorkers) {
  const std::vector<windowsOwnedRoute> routes = Routes(64);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  // Every worker's first delete waits until all eight workers have arrived.
  RouteBatchResult r = runWindowsRouteDeleteBatch(Context::Background(), routes, [&](const windowsOwnedRoute&) {
    std::unique_lock<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    // Without this wait a few fast workers could drain the list before the others start, and fewer
    // than eight ids would be seen. The timeout makes a missing worker fail the count below
    // instead of hanging the test.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 8; });
    return Error();
  });
  EXPECT_EQ(threads.size(), 8u);
  // The calling thread only waits in the parallel case and deletes nothing itself.
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.routes, routes) << "deleted routes are reported in list order";
}

TEST(RouteDeleteBatchTest, FailuresAndCancellation) {
  const std::vector<windowsOwnedRoute> routes = Routes(5);
  int calls = 0;
  RouteBatchResult r = runWindowsRouteDeleteBatch(Context::Background(), routes, [&](const windowsOwnedRoute&) {
    // The third call fails, which is `routes[2]` as a small batch runs in order; the two routes
    // after it are still tried.
    return ++calls == 3 ? Error::New("boom") : Error();
  });
  EXPECT_EQ(r.err.message(), "delete Windows route " + windowsOwnedRouteKey(routes[2]) + ": boom");
  EXPECT_EQ(r.routes, (std::vector<windowsOwnedRoute>{routes[0], routes[1], routes[3], routes[4]}));

  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  calls = 0;
  // 70 routes take the parallel path, so the plain `calls` counter relies on no delete being
  // started after the cancel.
  r = runWindowsRouteDeleteBatch(cancelled, Routes(70), [&](const windowsOwnedRoute&) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.routes.empty());
  EXPECT_TRUE(r.err.Is(kErrCanceled));

  r = runWindowsRouteDeleteBatch(Context::Background(), {}, [&](const windowsOwnedRoute&) { return Error(); });
  EXPECT_TRUE(r.routes.empty());
  EXPECT_TRUE(r.err.ok());
}

}  // namespace
}  // namespace velora
