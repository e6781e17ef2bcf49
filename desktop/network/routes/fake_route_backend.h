// In-memory route backends for tests of the journal.
//
// FakeRouteBackend holds a route table, offers the batch and boot interfaces, records
// every call and can fail the N-th add or delete operation (counted one route at a
// time, batches included). PlainRouteBackend exposes only the single-route interface
// of the same table, as the PowerShell backend does. Thread-safe (deletes may run on
// 8 workers).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/network/routes/route_backend.h"

namespace velora {

class FakeRouteBackend : public windowsOwnedRouteBackend,
                         public windowsOwnedRouteBatchBackend,
                         public windowsOwnedRouteBootBackend,
                         public windowsOwnedRouteTaggedBackend {
 public:
  Error Add(const windowsOwnedRoute& route) override;
  Error Delete(const windowsOwnedRoute& route) override;
  Result<std::vector<windowsOwnedRoute>> List() override;
  RouteBatchResult AddBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) override;
  RouteBatchResult DeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) override;
  Result<std::string> BootID(const Ctx& ctx) override;
  bool OwnedRowsTagged() const override { return tagged; }

  // Test controls (set before use, or under no concurrent call).
  std::vector<windowsOwnedRoute> table;
  std::string boot_id = "boot-guid:v1:00112233-4455-6677-8899-aabbccddeeff";
  std::deque<std::string> next_boot_ids;  // consumed by BootID before boot_id
  bool tagged = false;  // rows of protocol "NetMgmt" prove themselves (as rtnetlink's do)
  int fail_add_at = 0;                    // 1-based; 0 never
  int fail_delete_at = 0;
  Error list_error;
  // Deletions of these keys report success while the row stays for this many more
  // deletions.
  std::map<std::string, int> stubborn;
  // Extra rows that DeleteBatch reports as deleted (an unfaithful backend).
  std::vector<windowsOwnedRoute> report_extra_deleted;
  // Runs inside each List before the table is copied (e.g. to make a row vanish later).
  std::function<void(std::vector<windowsOwnedRoute>& table)> on_list;
  // Runs at the start of each DeleteBatch (e.g. to cancel the caller's context).
  std::function<void()> on_delete_batch;

  // Observations.
  std::vector<std::string> Calls() const;
  std::set<std::thread::id> DeleteThreads() const;
  int AddCount() const;
  int DeleteCount() const;

 private:
  Error AddLocked(const windowsOwnedRoute& route);
  Error DeleteOne(const windowsOwnedRoute& route);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::thread::id> delete_threads_;
  int adds_ = 0;
  int deletes_ = 0;
};

class PlainRouteBackend : public windowsOwnedRouteBackend {
 public:
  explicit PlainRouteBackend(FakeRouteBackend* inner) : inner_(inner) {}
  Error Add(const windowsOwnedRoute& route) override { return inner_->Add(route); }
  Error Delete(const windowsOwnedRoute& route) override { return inner_->Delete(route); }
  Result<std::vector<windowsOwnedRoute>> List() override { return inner_->List(); }

 private:
  FakeRouteBackend* inner_;
};

}  // namespace velora
