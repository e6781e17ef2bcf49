/*
 * Keeps a table with one entry per published prefix and at most one current lease in each.
 * Heartbeats renew, replace or withdraw the leases, while relay threads look one up by address and
 * register their LAN connections with it. Ending a lease, whether by table call or by its own
 * timer, goes through one path that aborts the registered connections and then cancels the
 * context.
 */
#include "desktop/managed/lanpair/route_leases.h"

namespace velora {

bool PrefixContains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& address) {
  if (prefix.addr.is4 != address.is4 || !address.zone.empty()) return false;
  return netaddr::MaskBytes(prefix.addr.bytes, prefix.bits) == netaddr::MaskBytes(address.bytes, prefix.bits);
}

Error lanPairLeaseConn::CloseWrite() {
  Error err = lan_->CloseWrite();
  if (err.Is(lanpair::kErrNoHalfClose)) {
    Abort();
    return {};
  }
  return err;
}

void lanPairLeaseConn::Abort() {
  // Untracking takes the lease's lock and releases it before the connection is aborted; a later
  // close of the lease then no longer reaches this connection.
  lease_->untrack(lan_.get());
  lan_->Abort();
}

lanPairRouteLease::lanPairRouteLease(std::string id, int64_t revision)
    : id_(std::move(id)), revision_(revision), ctx_(Context::WithCancel(Context::Background())) {
  timer_ = std::thread([this] { runTimer(); });
}

lanPairRouteLease::~lanPairRouteLease() {
  // Closing wakes runTimer and ends its loop; without it the join would never return. The join can
  // happen under the table's lock, so runTimer must never take that lock.
  close();
  timer_.join();
}

void lanPairRouteLease::runTimer() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    if (deadline_ == Clock::time_point{}) {
      cv_.wait(lock);
      continue;
    }
    // The copy lets the wait notice a renewal: if a 10 s deadline moves to 20 s, the predicate
    // turns true and the loop waits again for the new one.
    const Clock::time_point until = deadline_;
    cv_.wait_until(lock, until, [&] { return closed_ || deadline_ != until; });
    // A superseded deadline does nothing; the one still in force closes the lease.
    if (!closed_ && deadline_ == until && Clock::now() >= until) closeLocked();
  }
}

Clock::time_point lanPairRouteLease::setupDeadline() {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

bool lanPairRouteLease::refresh(Clock::time_point expiry) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  // The deadline is checked here as well because the timer thread may not have run yet; a lapsed
  // lease is not revived. An accepted expiry replaces the deadline even when it is earlier.
  if (closed_ || (deadline_ != Clock::time_point{} && now >= deadline_) || now >= expiry) return false;
  deadline_ = expiry;
  cv_.notify_all();
  return true;
}

Result<std::shared_ptr<lanpair::PairConn>> lanPairRouteLease::track(std::shared_ptr<lanpair::PairConn> lan) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || Clock::now() >= deadline_) return kErrLANRouteApprovalExpired;
  const lanpair::PairConn* key = lan.get();
  // The map holds the bare connection, not the wrapper returned below: the wrapper's Abort would
  // lock mu_ again during closeLocked, and its pointer to the lease would form an ownership cycle.
  active_[key] = lan;
  return std::shared_ptr<lanpair::PairConn>(std::make_shared<lanPairLeaseConn>(std::move(lan), shared_from_this()));
}

void lanPairRouteLease::untrack(const lanpair::PairConn* lan) {
  std::lock_guard<std::mutex> lock(mu_);
  active_.erase(lan);
}

void lanPairRouteLease::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
}

// Needs mu_ held. A repeated call finds no connections left to abort.
void lanPairRouteLease::closeLocked() {
  closed_ = true;
  cv_.notify_all();
  // Aborting wakes the relay threads, which end on their own; nothing here waits for them.
  for (auto& [key, conn] : active_) conn->Abort();
  active_.clear();
  // Last, so that whoever sees the lease's end finds its connections closed already.
  ctx_->Cancel();
}

lanPairRouteLeases::lanPairRouteLeases(const std::vector<std::string>& published) {
  for (const std::string& text : published) {
    std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(text);
    // Text that does not parse gets no entry. The text itself is the key, so heartbeat views must
    // spell the prefix identically.
    if (prefix) routes_[text] = Entry{*prefix, nullptr};
  }
}

std::shared_ptr<lanPairRouteLease> lanPairRouteLeases::lease(const netaddr::IPAddr& address) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [text, entry] : routes_) {
    // The first match ends the search even without a lease, so null means either an unpublished
    // address or a prefix with no current lease.
    if (PrefixContains(entry.prefix, address)) return entry.lease;
  }
  return nullptr;
}

void lanPairRouteLeases::withdrawChanged(const LANPairRouteViews& eligible) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [text, entry] : routes_) {
    if (!entry.lease) continue;
    auto view = eligible.find(text);
    if (view == eligible.end() || view->second.id != entry.lease->id() || view->second.revision != entry.lease->revision()) {
      entry.lease->close();
      entry.lease.reset();
    }
  }
}

void lanPairRouteLeases::update(const LANPairRouteViews& approved, Clock::time_point expiry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  for (auto& [text, entry] : routes_) {
    auto view = approved.find(text);
    const bool found = view != approved.end();
    if (entry.lease) {
      const bool same = found && view->second.id == entry.lease->id() && view->second.revision == entry.lease->revision();
      // A changed id or revision skips the refresh. A lapsed lease fails it, and can be replaced
      // below under the same id and revision.
      if (!same || !entry.lease->refresh(expiry)) {
        entry.lease->close();
        entry.lease.reset();
      }
    }
    if (!entry.lease && found && Clock::now() < expiry) {
      auto fresh = std::make_shared<lanPairRouteLease>(view->second.id, view->second.revision);
      // The deadline is set before the lease enters the table, so relay threads never find one
      // without it.
      if (fresh->refresh(expiry)) entry.lease = std::move(fresh);
    }
  }
}

void lanPairRouteLeases::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& [text, entry] : routes_) {
    if (entry.lease) entry.lease->close();
    entry.lease.reset();
  }
}

}  // namespace velora
