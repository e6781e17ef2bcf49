// The window allocator at work: pooled base reservations, the tuning pass of the reaper
// tick that grows busy flows' buffers within their fair share, and its snapshot.
#include "ternwick/packetgateway/low_marks.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

namespace {

struct tuneCandidate {
  std::shared_ptr<tcpFlow> flow;
  std::shared_ptr<netstack::Endpoint> ep;
};


}  // namespace

bool socketGateway::reserveTCPBaseLocked(tcpFlow& flow) {
  if (windows_ && windows_->freeSlots > 0) {
    windows_->freeSlots--;
    flow.basePooled = true;
    return true;
  }
  return config_.Budget->Reserve(kTCPBase);
}

void socketGateway::tuneWindows(TimePoint now) {
  if (!windows_) return;
  std::vector<tuneCandidate> candidates;
  std::chrono::nanoseconds interval;
  {
    std::lock_guard lock(mu_);
    interval = now - windows_->last;
    if (interval < kWindowTuneInterval || closing_ || ctx_->Done()) return;
    windows_->last = now;
    for (const auto& [id, f] : tcps_) {
      if (f->ep && !f->retired && !f->proxyDone && !f->windowConfiguring && !f->windowFailed) {
        candidates.push_back({f, f->ep});
      }
    }
    if (candidates.empty()) return;
    std::sort(candidates.begin(), candidates.end(),
              [](const tuneCandidate& a, const tuneCandidate& b) { return a.flow->windowOrdinal < b.flow->windowOrdinal; });
    // Each flow is first in turn, so a tight budget does not always favour the same one.
    std::rotate(candidates.begin(), candidates.begin() + ptrdiff_t(windows_->cursor % candidates.size()),
                candidates.end());
    windows_->cursor++;
  }
  const int64_t count = int64_t(candidates.size());
  for (const tuneCandidate& c : candidates) {
    const netstack::TCPInfo info = c.ep->Info();
    std::unique_lock lock(mu_);
    tcpFlow& f = *c.flow;
    auto it = tcps_.find(f.id);
    if (it == tcps_.end() || it->second != c.flow || f.ep != c.ep || f.reserved == 0 || f.retired || f.proxyDone ||
        f.windowFailed || f.windowConfiguring || closing_ || ctx_->Done()) {
      continue;
    }
    const uint64_t sent = f.windowSendProgress, received = f.windowReceiveProgress;
    if (info.rtt.count() > 0) f.windowMinRTT = clampedRTT(info.rtt, f.windowMinRTT);
    const int64_t send = windowGrowth(f.sendBytes, sent - f.windowLastSend, interval, f.windowMinRTT,
                                      kMaxSendBufferBytes);
    // The window scale fixed in the handshake bounds what the receive buffer can use.
    const int64_t receiveCeiling =
        f.advertisement.known ? std::min(kMaxReceiveBufferBytes, int64_t(65'535) << f.advertisement.scale)
                              : f.receiveBytes;
    const int64_t receive = windowGrowth(f.receiveBytes, received - f.windowLastReceive, interval, f.windowMinRTT,
                                         std::max(receiveCeiling, f.receiveBytes));
    f.windowLastSend = sent;
    f.windowLastReceive = received;
    // Twice the growth: the bytes in the stack's buffer and the same again on their way.
    const int64_t delta = 2 * ((send - f.sendBytes) + (receive - f.receiveBytes));
    if (delta == 0) continue;
    const int64_t usable = std::min(config_.Budget->limit(), config_.Limits.MemoryBytes) - windows_->baseBytes -
                           linkReservation_ - config_.Limits.OutputBytes - kGatewayBase;
    if (windowFairShare(usable, count) < f.reserved + delta) {
      windows_->stats.FairShareDenied++;
      continue;
    }
    if (delta < 0 || !config_.Budget->Reserve(delta)) {
      windows_->stats.BudgetDenied++;
      continue;
    }
    f.reserved += delta;
    f.windowConfiguring = true;
    const int64_t oldSend = f.sendBytes, oldReceive = f.receiveBytes;
    lock.unlock();
    c.ep->SetSendBufferSize(send);
    c.ep->SetReceiveBufferSize(receive);
    const int64_t gotSend = c.ep->SendBufferSize(), gotReceive = c.ep->ReceiveBufferSize();
    lock.lock();
    const bool failed = gotSend != send || gotReceive != receive;
    if (failed) {
      windows_->stats.ConfigurationErrors++;
      f.windowFailed = true;
      f.sendBytes = gotSend >= 4096 && gotSend <= kMaxSendBufferBytes ? gotSend : 0;
      f.receiveBytes = gotReceive >= 4096 && gotReceive <= kMaxReceiveBufferBytes ? gotReceive : 0;
      lock.unlock();
      c.ep->Abort();  // the pumps fail and the flow is removed
      lock.lock();
    } else {
      if (send > oldSend) windows_->stats.SendGrowths++;
      if (receive > oldReceive) windows_->stats.ReceiveGrowths++;
      f.sendBytes = send;
      f.receiveBytes = receive;
    }
    f.windowConfiguring = false;
    if (f.windowReleasePending) {
      f.windowReleasePending = false;
      releaseTCPReservationLocked(f);
    }
  }
}

WindowSnapshot socketGateway::windowSnapshotLocked() const {
  if (!windows_) return WindowSnapshot{};
  WindowSnapshot s = windows_->stats;
  s.Enabled = true;
  s.SendPressureProbeEnabled = false;
  s.SendGrowthPolicy = 1;
  s.MaximumBytes = kMaxReceiveBufferBytes;
  s.MaximumSendBytes = kMaxSendBufferBytes;
  s.MaximumReceiveBytes = kMaxReceiveBufferBytes;
  s.ColdReservedBytes = windows_->baseBytes;
  s.ColdSlots = windows_->slots;
  s.FreeColdSlots = windows_->freeSlots;
  for (const auto& [id, f] : tcps_) {
    if (!f->ep || f->retired) continue;
    if (f->sendBytes == 0 || f->receiveBytes == 0) {
      s.UnknownBufferFlows++;
    } else {
      lowerMin(s.SendBufferMin, f->sendBytes);
      s.SendBufferMax = std::max(s.SendBufferMax, f->sendBytes);
      lowerMin(s.ReceiveBufferMin, f->receiveBytes);
      s.ReceiveBufferMax = std::max(s.ReceiveBufferMax, f->receiveBytes);
    }
    if (f->windowMinRTT.count() <= 0) {
      s.UnknownRTTFlows++;
    } else {
      lowerMin(s.MinRTTMinNanos, f->windowMinRTT.count());
      s.MinRTTMaxNanos = std::max<int64_t>(s.MinRTTMaxNanos, f->windowMinRTT.count());
    }
  }
  return s;
}

void socketGateway::closeWindows() {
  std::lock_guard lock(mu_);
  if (!windows_ || windows_->baseBytes == 0) return;
  config_.Budget->Release(windows_->baseBytes);
  windows_->baseBytes = 0;
}

}  // namespace velora::packetgateway
