/*
 * Simulates a system route table in a vector, with failures that tests switch on through public
 * fields. Single and batch calls share AddLocked and DeleteOne, so the counters that trigger
 * failures run on across both forms. One mutex guards the table, the call log and the counters;
 * AddLocked expects it held, while DeleteOne takes it itself because the delete-batch runner calls
 * it from its workers. Only the outer calls are logged, so a batch is one entry in the log however
 * many routes it holds.
 */
#include "desktop/network/routes/fake_route_backend.h"

#include "desktop/network/routes/route_delete_batch.h"
#include "internal/runtime/format.h"

namespace velora {

Error FakeRouteBackend::AddLocked(const windowsOwnedRoute& route) {
  ++adds_;
  // The counter has already moved, so with fail_add_at = 3 only the third attempt fails and the
  // fourth goes on normally. Rejected duplicates count as attempts too.
  if (adds_ == fail_add_at) return Error::New("injected add failure");
  for (const windowsOwnedRoute& row : table) {
    // A row with the same key but another gateway or metric is no duplicate, so one key can have
    // several rows.
    if (sameWindowsRouteKey(row, route) && row.Spec.Gateway == route.Spec.Gateway && row.Spec.Metric == route.Spec.Metric) {
      return Error::New("route exists");
    }
  }
  table.push_back(route);
  return {};
}

Error FakeRouteBackend::Add(const windowsOwnedRoute& route) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Add " + windowsOwnedRouteKey(route));
  return AddLocked(route);
}

Error FakeRouteBackend::DeleteOne(const windowsOwnedRoute& route) {
  std::lock_guard<std::mutex> lock(mu_);
  delete_threads_.insert(std::this_thread::get_id());
  if (++deletes_ == fail_delete_at) return Error::New("injected delete failure");
  const std::string key = windowsOwnedRouteKey(route);
  // With a count of 2, the first two deletions report success and keep the row; the third removes
  // it.
  if (auto it = stubborn.find(key); it != stubborn.end() && it->second > 0) {
    --it->second;
    return {};
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (sameWindowsOwnedRoute(*it, route)) {
      table.erase(it);
      return {};
    }
  }
  return {};  // already gone
}

Error FakeRouteBackend::Delete(const windowsOwnedRoute& route) {
  {
    // The lock must end before DeleteOne, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Delete " + windowsOwnedRouteKey(route));
  }
  return DeleteOne(route);
}

Result<std::vector<windowsOwnedRoute>> FakeRouteBackend::List() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("List");
  if (list_error) return list_error;
  // The callback runs under mu_, so it must edit the table it is given and not call the locking
  // methods. Its edits show in this listing.
  if (on_list) on_list(table);
  return table;
}

RouteBatchResult FakeRouteBackend::AddBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(Sprintf("AddBatch %d", routes.size()));
  RouteBatchResult result;
  for (const windowsOwnedRoute& route : routes) {
    // Routes added before the context ended stay in the table and in result.routes, so the caller
    // knows what to undo.
    if (Error err = ctx->Err()) {
      result.err = err;
      return result;
    }
    if (Error err = AddLocked(route)) {
      result.err = Errorf("create Windows route %s: %w", windowsOwnedRouteKey(route), err);
      return result;
    }
    result.routes.push_back(route);
  }
  return result;
}

RouteBatchResult FakeRouteBackend::DeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Sprintf("DeleteBatch %d", routes.size()));
  }
  // Called with mu_ free, so the callback may use the fake's own methods.
  if (on_delete_batch) on_delete_batch();
  RouteBatchResult result =
      runWindowsRouteDeleteBatch(ctx, routes, [this](const windowsOwnedRoute& r) { return DeleteOne(r); });
  result.routes.insert(result.routes.end(), report_extra_deleted.begin(), report_extra_deleted.end());
  return result;
}

Result<std::string> FakeRouteBackend::BootID(const Ctx& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("BootID");
  if (Error err = ctx->Err()) return err;
  if (!next_boot_ids.empty()) {
    std::string id = next_boot_ids.front();
    next_boot_ids.pop_front();
    return id;
  }
  return boot_id;
}

std::vector<std::string> FakeRouteBackend::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::set<std::thread::id> FakeRouteBackend::DeleteThreads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delete_threads_;
}

int FakeRouteBackend::AddCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return adds_;
}

int FakeRouteBackend::DeleteCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deletes_;
}

}  // namespace velora
