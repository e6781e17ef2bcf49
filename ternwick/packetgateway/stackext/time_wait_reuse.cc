/*
 * Lets a SYN for a tuple still in TIME-WAIT become a forwarder request tied to the old endpoint.
 * Prepare checks the SYN, records the reuse under the forwarder's lock and returns the start of
 * the request as a function for the caller to run. Suspend then detaches the old endpoint,
 * HandleSegment passes segments of a recorded tuple to it, and Finish settles the record once. The
 * table holds the forwarder weakly; when that is gone, no reuse is prepared and no segment is
 * taken.
 */
#include "ternwick/packetgateway/stackext/time_wait_reuse.h"

namespace velora::packetgateway {

using netstack::Segment;

bool timeWaitReuse::Suspend() {
  {
    std::lock_guard lock(mu_);
    if (settled_) return false;
  }
  // mu_ is not held across the call into the endpoint, which has a lock of its own.
  if (!endpoint_->ReuseSuspend(this)) return false;
  std::lock_guard lock(mu_);
  detached_ = true;
  return true;
}

void timeWaitReuse::Finish(bool success) {
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    // Set before the endpoint is told, so a second or concurrent Finish returns early and one
    // outcome is delivered.
    settled_ = true;
  }
  if (endpoint_->ReuseFinish(this, success)) table_->forget(this);
}

bool timeWaitReuse::detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

bool timeWaitReuse::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

std::function<void()> reuseTable::Prepare(const std::shared_ptr<netstack::Endpoint>& old_endpoint,
                                          netstack::Seq old_snd_nxt, const Segment& syn) {
  if (!syn.checksum_ok || !syn.has(netstack::kSYN) || syn.has(netstack::kFIN) || syn.has(netstack::kRST) ||
      syn.has(netstack::kACK) || !syn.payload.empty()) {
    return nullptr;
  }
  auto fw = forwarder_.lock();
  if (!fw) return nullptr;
  std::shared_ptr<timeWaitReuse> rec;
  {
    std::lock_guard lock(fw->mu());
    if (fw->InFlightLocked(syn.key)) return nullptr;
    // Both counts are held to the same limit: with 32, either 32 requests in flight or 32 recorded
    // reuses refuse the SYN.
    if (int(fw->InFlightCountLocked()) >= fw->max_in_flight() || int(reuses_.size()) >= fw->max_in_flight()) {
      fw->stack()->CountInFlightDrop();
      return nullptr;
    }
    rec = std::make_shared<timeWaitReuse>(old_endpoint, old_snd_nxt, shared_from_this(), syn.key);
    fw->AddInFlightLocked(syn.key);
    reuses_[syn.key] = rec;
  }
  old_endpoint->SetPendingReuseLocked(rec);  // the caller holds the old endpoint's lock
  Segment copy = syn;
  copy.payload = {};
  return [fw, copy, rec] { fw->StartRequest(copy, rec); };
}

bool reuseTable::HandleSegment(const Segment& seg) {
  auto fw = forwarder_.lock();
  if (!fw) return false;
  std::shared_ptr<timeWaitReuse> rec;
  {
    std::lock_guard lock(fw->mu());
    auto it = reuses_.find(seg.key);
    if (it == reuses_.end()) return false;
    rec = it->second;
  }
  // The gap between the old endpoint's detachment and the new one's registration.
  rec->OldEndpoint()->ReuseHandleGap(seg);
  return true;
}

void reuseTable::Forget(const std::shared_ptr<netstack::ReuseRecord>& record) {
  forget(static_cast<const timeWaitReuse*>(record.get()));
}

void reuseTable::forget(const timeWaitReuse* record) {
  auto fw = forwarder_.lock();
  if (!fw) return;
  std::lock_guard lock(fw->mu());
  auto it = reuses_.find(record->key());
  // The record is compared as well as the tuple, so a late call for an old record cannot erase a
  // newer one.
  if (it != reuses_.end() && it->second.get() == record) reuses_.erase(it);
}

size_t reuseTable::size() const {
  auto fw = forwarder_.lock();
  if (!fw) return 0;
  std::lock_guard lock(fw->mu());
  return reuses_.size();
}

std::shared_ptr<netstack::Forwarder> NewForwarderWithReuse(std::shared_ptr<netstack::Stack> stack,
                                                           int64_t receive_window, int max_in_flight,
                                                           netstack::Forwarder::Handler handler,
                                                           netstack::Forwarder::HandlerThread thread) {
  auto table = std::make_shared<reuseTable>();
  auto fw =
      netstack::Forwarder::New(std::move(stack), receive_window, max_in_flight, std::move(handler), table, thread);
  table->attach(fw);
  return fw;
}

}  // namespace velora::packetgateway
