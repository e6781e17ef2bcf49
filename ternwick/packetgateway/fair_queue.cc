/*
 * Bounds and schedules the packets that one session sends to its client. Admission compares a
 * batch with the room left in its flow and in the whole queue, then moves the buffers into a
 * per-flow deque. Pop picks the next flow by plain rotation or deficit round robin and hands out
 * the packet with a release closure. Room is charged on admission and given back by that closure,
 * not by Pop, so used_ and charges_ also cover packets the consumer still holds. Methods ending in
 * Locked expect mu_ to be held.
 */
#include "ternwick/packetgateway/fair_queue.h"

#include <algorithm>
#include <atomic>

#include "ternwick/packetgateway/ip_packet.h"

namespace velora::packetgateway {
namespace {

// Added to each packet's length: a 20-byte packet costs 84 and one of 4,087 bytes costs 4,151.
constexpr int64_t kPacketOverhead = 64;
constexpr size_t kMinPacket = 20, kMaxPacket = 4087;
constexpr size_t kMaxChargedFlows = 512;
// Less than the largest cost, 4,151, so a flow with such a head can need two rounds of credit
// before it is served.
constexpr int64_t kQuantum = 4096;
constexpr int64_t kMaxPriorityBurst = 8;
// Also serves as a marker: the factories raise the TCP limit only when the caller passed exactly
// this value.
constexpr int64_t kDefaultFlowOutput = 262'144;

int64_t sendTarget(TCPSendProfile p) {
  switch (p) {
    case 1: return 262'144;
    case 2:
    case 3: return 524'288;
    case 4: return 1'048'576;
    default: return 0;
  }
}

}  // namespace

// A raise with nobody waiting is kept in the flag for the next Wait.
void ReadySignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_one();
}

bool ReadySignal::Wait(const Ctx& ctx) {
  // The callback takes mu_ before notifying, so the end of ctx cannot fall between a waiter's
  // check of the predicate and its sleep. Declared before lock, wake is destroyed after it, when
  // mu_ is free again.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_ || ctx->Done(); });
  // A raise wins over an ended context: when both hold, the result is true and the flag is
  // cleared.
  bool was = raised_;
  raised_ = false;
  return was;
}

bool protectedTCPPacket(const std::vector<uint8_t>& packet, const FlowID& flow) {
  if (packet.size() > 120 || flow.Protocol != 6) return false;
  Result<parsedPacket> parsed = parseIP(packet);
  if (!parsed.ok()) return false;
  const parsedPacket& p = *parsed;
  if (p.protocol != 6 || p.offset != 0 || p.more) return false;
  Bytes tcp = p.payload;
  if (tcp.size() < 20) return false;
  // The upper nibble counts 32-bit words, so 0x50 gives 5 * 4 = 20 bytes. Requiring the header to
  // fill the whole TCP part rules out any payload.
  size_t header = size_t(tcp[12] >> 4) * 4;
  if (header < 20 || header != tcp.size() || (tcp[12] & 0x0F) != 0) return false;
  if (transportChecksum(p) != 0) return false;
  uint16_t src_port = uint16_t(tcp[0] << 8 | tcp[1]), dst_port = uint16_t(tcp[2] << 8 | tcp[3]);
  // The packet runs from target to client, so its source must be the flow's target. Of the
  // destination only the port is compared.
  if (dst_port != flow.ClientPort || src_port != flow.target.port || !(p.src == flow.target.addr)) return false;
  // The mask drops the top two bits, ECE and CWR. PSH, URG or a FIN without ACK leaves the segment
  // unprotected.
  switch (tcp[13] & 0x3F) {
    case 0x02: case 0x04: case 0x10: case 0x11: case 0x12: case 0x14: return true;
    default: return false;
  }
}

// Pop calls shared_from_this, so a queue has to be owned by a shared_ptr, as the factories
// arrange.
FairQueue::FairQueue(Private, std::shared_ptr<Budget> budget, int64_t max, int64_t per_flow, bool diagnostics)
    : budget_(std::move(budget)), max_(max), perFlow_(per_flow) {
  if (diagnostics) {
    diagnostics_.emplace();
    diagnostics_->GlobalLimitBytes = max;
    diagnostics_->DatagramFlowLimitBytes = per_flow;
  }
}

FairQueue::~FairQueue() { Close(); }

std::shared_ptr<FairQueue> FairQueue::NewFairQueue(std::shared_ptr<Budget> budget, int64_t max, int64_t per_flow,
                                                   bool diagnostics) {
  // Reserve comes last, so bad limits leave the budget untouched. All of max is taken here; later
  // admissions are counted against it without asking the budget again.
  if (!budget || max <= 0 || per_flow <= 0 || !budget->Reserve(max)) return nullptr;
  return std::make_shared<FairQueue>(Private{}, std::move(budget), max, per_flow, diagnostics);
}

std::shared_ptr<FairQueue> FairQueue::NewFairQueueWithTCPProfile(std::shared_ptr<Budget> budget, int64_t max,
                                                                 int64_t per_flow, TCPSendProfile send,
                                                                 bool diagnostics) {
  if (!validTCPSendProfile(send)) return nullptr;
  auto q = NewFairQueue(std::move(budget), max, per_flow, diagnostics);
  if (!q) return nullptr;
  q->tcpPerFlow_ = per_flow;
  if (send != 0 && per_flow == kDefaultFlowOutput) {
    // Twice the send target, but at least per_flow and at most max. Profile 1 gives 2 * 262,144 =
    // 524,288 if max allows it.
    q->tcpPerFlow_ = std::min(std::max(per_flow, 2 * sendTarget(send)), max);
  }
  if (q->diagnostics_) q->diagnostics_->TCPFlowLimitBytes = q->tcpPerFlow_;
  return q;
}

std::shared_ptr<FairQueue> FairQueue::NewFairQueueWithResources(std::shared_ptr<Budget> budget, int64_t max,
                                                                int64_t per_flow, TCPSendProfile send,
                                                                ResourceProfile resource, bool diagnostics) {
  if (resource == 0) return NewFairQueueWithTCPProfile(std::move(budget), max, per_flow, send, diagnostics);
  // A resource profile excludes a TCP send profile; both are checked before anything is reserved.
  if (!validResourceProfile(resource) || send != 0 || max <= 0 || per_flow <= 0) return nullptr;
  auto q = NewFairQueue(std::move(budget), max, per_flow, diagnostics);
  if (!q) return nullptr;
  q->drr_ = true;
  // Room that bulk data cannot take, so control segments still fit when bulk has filled its share.
  // A max of 1,048,576 gives a reserve of 65,536 and leaves bulk 983,040.
  q->protectedReserve_ = std::min<int64_t>(max / 16, 262'144);
  q->tcpPerFlow_ = per_flow;
  if (per_flow == kDefaultFlowOutput) q->tcpPerFlow_ = std::max(per_flow, max - q->protectedReserve_);
  if (q->diagnostics_) q->diagnostics_->TCPFlowLimitBytes = q->tcpPerFlow_;
  return q;
}

bool FairQueue::EnqueueWait(const Ctx& ctx, OutputBatch batch) { return enqueue(ctx, std::move(batch)); }

int64_t FairQueue::packetCost(const std::vector<uint8_t>& packet) { return int64_t(packet.size()) + kPacketOverhead; }

bool FairQueue::validPacket(const std::vector<uint8_t>& packet) {
  return packet.size() >= kMinPacket && packet.size() <= kMaxPacket;
}

// The order of the tests decides which refusal is counted: a non-waiting batch short of both
// global and flow room is reported as global.
FairQueue::Shortage FairQueue::shortageLocked(const FlowID& flow, int64_t cost, int64_t bulk, bool waiting) const {
  auto flowIt = flows_.find(flow);
  auto chargeIt = charges_.find(flow);
  int64_t charge = chargeIt == charges_.end() ? 0 : chargeIt->second;
  int64_t limit = flow.Protocol == 6 && tcpPerFlow_ > 0 ? tcpPerFlow_ : perFlow_;
  // A flow whose packets are all popped but not yet released has a charge and no entry in flows_.
  // A waiting batch may reuse that charge record; a non-waiting one is treated as needing a new
  // one.
  bool needRecord = waiting ? charge == 0 : flowIt == flows_.end();
  // Comparing with the remaining room lets an exact fit through and avoids adding cost to the
  // charge.
  const bool flowShort = cost > limit - charge;
  const bool globalShort = cost > max_ - used_ || (drr_ && bulk > max_ - protectedReserve_ - bulkUsed_);
  if (closed_) return Shortage::kClosed;
  if (needRecord && charges_.size() > kMaxChargedFlows) return Shortage::kRecords;
  // A waiting batch short of its flow's room is refused at once: a wait only frees
  // global room.
  if (waiting && flowShort) return Shortage::kFlow;
  if (globalShort) return Shortage::kGlobal;
  if (flowShort) return Shortage::kFlow;
  return Shortage::kNone;
}

// Takes over the buffers without checking anything, so the caller must have got kNone from
// shortageLocked under the same hold of mu_.
void FairQueue::acceptLocked(const FlowID& flow, std::span<std::vector<uint8_t>> packets, const char* protectedFlags,
                             int64_t cost, int64_t bulk) {
  auto flowIt = flows_.find(flow);
  if (flowIt == flows_.end()) {
    flowIt = flows_.emplace(flow, queuedFlow{}).first;
    order_.push_back(flow);
  }
  queuedFlow& f = flowIt->second;
  for (size_t i = 0; i < packets.size(); ++i) {
    // protectedHeads_ counts flows whose front packet is protected, so only a packet entering an
    // empty deque can change it here.
    if (f.packets.empty() && protectedFlags[i]) protectedHeads_++;
    const int64_t c = packetCost(packets[i]);
    f.packets.push_back(queuedPacket{std::move(packets[i]), c, bool(protectedFlags[i])});
  }
  f.cost += cost;
  // Kept apart from flows_, because the charge must outlive the flow's entry until its popped
  // packets are released.
  int64_t& ch = charges_[flow];
  ch += cost;
  used_ += cost;
  bulkUsed_ += bulk;
  peak_ = std::max(peak_, used_);
  packets_ += int64_t(packets.size());
  if (diagnostics_) {
    diagnostics_->AcceptedBatches++;
    diagnostics_->PeakQueuedPackets = std::max(diagnostics_->PeakQueuedPackets, packets_);
    diagnostics_->PeakChargedFlows = std::max(diagnostics_->PeakChargedFlows, int64_t(charges_.size()));
    diagnostics_->PeakFlowBytes = std::max(diagnostics_->PeakFlowBytes, ch);
  }
}

void FairQueue::countRefusalLocked(Shortage why, bool datagram, size_t packets) {
  if (diagnostics_) {
    QueueDiagnostics& d = *diagnostics_;
    switch (why) {
      case Shortage::kClosed: d.RejectedClosed++; break;
      case Shortage::kRecords: d.RejectedFlowRecords++; break;
      case Shortage::kGlobal: d.RejectedGlobalBytes++; break;
      default: d.RejectedFlowBytes++; break;
    }
  }
  // A refused datagram batch is one drop, however many packets it was split into; other batches
  // count each packet.
  if (datagram) droppedDatagrams_++;
  else droppedPackets_ += packets;
}

// Takes the whole batch or nothing. A null ctx means refuse at once; otherwise only a lack of
// global room leads to a wait.
bool FairQueue::enqueue(const Ctx& ctx, OutputBatch batch) {
  int64_t cost = 0, bulk = 0;
  std::vector<char> protectedFlags(batch.Packets.size(), 0);
  bool invalid = batch.Packets.empty();
  for (size_t i = 0; i < batch.Packets.size() && !invalid; ++i) {
    const auto& pkt = batch.Packets[i];
    if (!validPacket(pkt)) {
      invalid = true;
      break;
    }
    int64_t c = packetCost(pkt);
    cost += c;
    protectedFlags[i] = drr_ && protectedTCPPacket(pkt, batch.Flow);
    if (!protectedFlags[i]) bulk += c;
  }
  if (invalid) {
    std::lock_guard lock(mu_);
    if (diagnostics_) diagnostics_->RejectedInvalid++;
    return false;
  }

  // Wakes a waiting writer when its context ends; registered outside the lock.
  std::optional<ScopedOnDone> wake;
  if (ctx) {
    wake.emplace(ctx, [this] {
      std::lock_guard lock(mu_);
      space_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  bool waited = false;
  auto start = std::chrono::steady_clock::now();
  // Every exit of the loop goes through this, so a writer counted in WaitingWriters is taken out
  // again exactly once.
  auto finish = [&](bool result) {
    if (waited && diagnostics_) {
      diagnostics_->WaitingWriters--;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      if (ns > 0) diagnostics_->WaitNanos += uint64_t(ns);
    }
    return result;
  };
  for (;;) {
    // Tested before the room, so an ended context is refused even when the batch would fit. It
    // counts as canceled, not as a drop.
    if (ctx && ctx->Done()) {
      if (diagnostics_) diagnostics_->WaitCanceled++;
      return finish(false);
    }
    const Shortage why = shortageLocked(batch.Flow, cost, bulk, bool(ctx));
    if (why == Shortage::kNone) {
      acceptLocked(batch.Flow, batch.Packets, protectedFlags.data(), cost, bulk);
      ready_.Raise();
      return finish(true);
    }
    // A batch too large even for an empty queue would wait in vain: packets of 1,000 and 900 bytes
    // cost 1,064 + 964 = 2,028, too much for a max of 2,000.
    bool never = cost > max_ || (drr_ && bulk > max_ - protectedReserve_);
    if (!ctx || why != Shortage::kGlobal || never) {
      countRefusalLocked(why, batch.Datagram, batch.Packets.size());
      return finish(false);
    }
    if (!waited) {
      waited = true;
      start = std::chrono::steady_clock::now();
      if (diagnostics_) {
        diagnostics_->WaitCalls++;
        diagnostics_->WaitingWriters++;
        diagnostics_->PeakWaiters = std::max(diagnostics_->PeakWaiters, diagnostics_->WaitingWriters);
      }
    }
    // Read under mu_, so a release after this point changes the epoch and ends the wait. The loop
    // then tests everything again, since another writer may have taken the room or the queue may
    // have closed.
    uint64_t epoch = space_epoch_;
    space_.wait(lock, [&] { return space_epoch_ != epoch || ctx->Done(); });
  }
}

size_t FairQueue::EnqueueEach(std::span<OutputBatch> batches) {
  size_t refused = 0, accepted = 0;
  {
    std::lock_guard lock(mu_);
    for (OutputBatch& batch : batches) {
      for (std::vector<uint8_t>& packet : batch.Packets) {
        if (!validPacket(packet)) {
          if (diagnostics_) diagnostics_->RejectedInvalid++;
          refused++;
          continue;
        }
        const int64_t cost = packetCost(packet);
        const char isProtected = drr_ && protectedTCPPacket(packet, batch.Flow);
        // Each packet is judged against the charges left by those before it, so a small packet can
        // still get in after a larger one was refused.
        const Shortage why = shortageLocked(batch.Flow, cost, isProtected ? 0 : cost, false);
        if (why != Shortage::kNone) {
          countRefusalLocked(why, batch.Datagram, 1);
          refused++;
          continue;
        }
        acceptLocked(batch.Flow, std::span<std::vector<uint8_t>>(&packet, 1), &isProtected, cost,
                     isProtected ? 0 : cost);
        accepted++;
      }
    }
  }
  if (accepted > 0) ready_.Raise();
  return refused;
}

// Gives the position in order_ and whether the packet was picked for priority. order_ must not be
// empty.
std::pair<size_t, bool> FairQueue::selectDRRLocked() {
  if (protectedHeads_ > 0 && priorityBurst_ < kMaxPriorityBurst) {
    size_t pos = 0;
    for (const FlowID& id : order_) {
      if (flows_.at(id).packets.front().isProtected) return {pos, true};
      ++pos;
    }
  }
  // After eight protected packets in a row, protected heads are passed over, but only if some head
  // is bulk; otherwise the loop below would find nothing to serve.
  bool skip = priorityBurst_ >= kMaxPriorityBurst && protectedHeads_ < int64_t(order_.size());
  for (;;) {
    queuedFlow& f = flows_.at(order_.front());
    const queuedPacket& head = f.packets.front();
    if (skip && head.isProtected) {
      order_.splice(order_.end(), order_, order_.begin());
    } else if (f.deficit >= head.cost) {
      return {0, false};
    } else {
      // Credit grows by 4,096 per visit, so the loop ends: even a cost of 4,151 is covered on the
      // second visit, with 8,192.
      f.deficit += kQuantum;
      order_.splice(order_.end(), order_, order_.begin());
    }
  }
}

std::optional<FairQueue::Popped> FairQueue::Pop() {
  std::lock_guard lock(mu_);
  if (order_.empty()) return std::nullopt;
  auto [pos, priority] = drr_ ? selectDRRLocked() : std::pair<size_t, bool>{0, false};
  auto it = std::next(order_.begin(), std::ptrdiff_t(pos));
  // A copy, because the list node may be erased below while the release closure still needs the
  // flow.
  const FlowID id = *it;
  queuedFlow& f = flows_.at(id);
  queuedPacket pkt = std::move(f.packets.front());
  f.packets.pop_front();
  if (pkt.isProtected) {
    protectedHeads_--;
    priorityBurst_ = std::min(priorityBurst_ + 1, kMaxPriorityBurst);
  } else {
    priorityBurst_ = 0;
  }
  f.cost -= pkt.cost;
  packets_--;
  // A priority pick can go out without enough credit, so the deficit stops at zero rather than
  // turning into a debt.
  if (drr_) f.deficit = std::max<int64_t>(f.deficit - pkt.cost, 0);
  if (f.packets.empty()) {
    // The deficit goes with the entry, so an idle flow cannot save up credit.
    flows_.erase(id);
    order_.erase(it);
  } else {
    // Plain mode rotates after each packet. In deficit mode a flow stays in front while its credit
    // covers the next head.
    if (!drr_ || priority || f.deficit < f.packets.front().cost) order_.splice(order_.end(), order_, it);
    if (f.packets.front().isProtected) protectedHeads_++;
  }
  // The consumer's Wait took the only slot of the signal, so it is raised again while packets
  // remain.
  if (!order_.empty()) ready_.Raise();
  // The closure keeps the queue alive until the consumer is done with the packet, even if the
  // other owners let go of it.
  auto self = shared_from_this();
  // A flag rather than std::call_once, whose slow path makes a system call on every
  // packet released.
  auto released = std::make_shared<std::atomic<bool>>(false);
  int64_t cost = pkt.cost;
  bool isProtected = pkt.isProtected;
  return Popped{std::move(pkt.raw), [self, released, id, cost, isProtected] {
                  if (!released->exchange(true)) self->releasePacket(id, cost, isProtected);
                }};
}

void FairQueue::releasePacket(const FlowID& flow, int64_t cost, bool isProtected) {
  std::lock_guard lock(mu_);
  used_ -= cost;
  if (!isProtected) bulkUsed_ -= cost;
  auto it = charges_.find(flow);
  // Erasing a settled charge also frees one of the flow records.
  if (it != charges_.end() && (it->second -= cost) <= 0) charges_.erase(it);
  signalSpaceLocked();
  releaseIfClosedLocked();
}

void FairQueue::signalSpaceLocked() {
  space_epoch_++;
  space_.notify_all();
}

void FairQueue::releaseIfClosedLocked() {
  // Packets popped before Close may be released long after it; the last one returns the
  // reservation, and released_ keeps that to a single time.
  if (closed_ && used_ == 0 && !released_) {
    released_ = true;
    budget_->Release(max_);
  }
}

void FairQueue::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  signalSpaceLocked();
  // Only packets still queued are uncharged here. Popped ones keep their charge for their own
  // release, so nothing is subtracted twice.
  for (auto& [id, f] : flows_) {
    for (const queuedPacket& p : f.packets) {
      used_ -= p.cost;
      if (!p.isProtected) bulkUsed_ -= p.cost;
      auto it = charges_.find(id);
      if (it != charges_.end() && (it->second -= p.cost) <= 0) charges_.erase(it);
    }
  }
  flows_.clear();
  order_.clear();
  packets_ = 0;
  protectedHeads_ = 0;
  releaseIfClosedLocked();
}

QueueSnapshot FairQueue::Snapshot() const {
  std::lock_guard lock(mu_);
  QueueSnapshot s;
  // Includes popped packets not yet released, whereas Packets counts only queued ones.
  s.Bytes = used_;
  s.PeakBytes = peak_;
  s.Flows = int64_t(flows_.size());
  s.Packets = packets_;
  s.DroppedDatagrams = droppedDatagrams_;
  s.DroppedPackets = droppedPackets_;
  if (diagnostics_) s.Diagnostics = *diagnostics_;
  return s;
}

}  // namespace velora::packetgateway
