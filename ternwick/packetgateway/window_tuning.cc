// The window allocator at work: pooled base reservations, the tuning pass of the reaper
// tick that grows busy flows' buffers within their fair share, and its snapshot.
#include <optional>

#include "ternwick/packetgateway/low_marks.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

namespace {

// Shared pointers to the flow and to the endpoint it had when listed, so both outlive the
// stretches without the lock and a swapped endpoint can be noticed.
struct tuneCandidate {
  std::shared_ptr<tcpFlow> flow;
  std::shared_ptr<netstack::Endpoint> ep;
};


}  // namespace

// Takes a pooled slot first, whose bytes the budget already carries, and marks the flow with
// basePooled; only without a free slot is kTCPBase newly reserved. False means the budget refused.
bool socketGateway::reserveTCPBaseLocked(tcpFlow& flow) {
  if (windows_ && windows_->freeSlots > 0) {
    windows_->freeSlots--;
    flow.basePooled = true;
    return true;
  }
  return config_.Budget->Reserve(kTCPBase);
}

// The probe needs its switch, profile 1 or 2 and a feed rate from 1 to 1,000,000,000 bits per
// second. The tuning pass and the snapshot both ask here, so the reported policy matches the one
// applied.
bool socketGateway::sendPressureInForce() const {
  const int64_t feed = config_.TCPFeedBandwidthBitsPerSecond;
  return config_.TCPSendPressureProbe && (config_.ResourceProfile == 1 || config_.ResourceProfile == 2) && feed >= 1 &&
         feed <= 1'000'000'000;
}

// Lists the candidates under the lock, then visits them one by one: query the endpoint unlocked,
// compute sizes locked, reserve the extra bytes, set the buffers unlocked and record the result
// locked. Whatever was read before a gap without the lock has to be checked again after it.
void socketGateway::tuneWindows(TimePoint now) {
  if (!windows_) return;
  const TimePoint t0 = steady_clock::now();
  const bool pressure = sendPressureInForce();
  std::vector<tuneCandidate> candidates;
  std::chrono::nanoseconds interval;
  std::shared_ptr<NativeTCPReaderInspector> transport;
  uint64_t queries = 0;
  {
    std::lock_guard lock(mu_);
    interval = now - windows_->last;
    // A call that comes too early leaves last alone, so the next interval still covers the whole
    // time since the last pass.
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
    // With three candidates, cursor 7 starts at the second (7 % 3 = 1) and cursor 8 at the third.
    windows_->cursor++;
    if (pressure) {
      transport = config_.TCPSendPressureTransport;
      if (transport) windows_->stats.SendPressureTransportQueries++;
      queries = windows_->stats.SendPressureTransportQueries;
    }
  }
  sendPressureTransportObservation outer;
  bool outerStale = false;
  if (pressure) {
    const TimePoint asked = steady_clock::now();
    NativeTCPReaderSnapshot sample = transport ? transport->NativeTCPReaderSnapshot() : NativeTCPReaderSnapshot{};
    const TimePoint answered = steady_clock::now();
    // A slow answer describes the past, so it counts as unknown, and outerStale also holds back
    // receive growth below.
    outerStale = answered - asked > kSendPressureStale;
    if (outerStale) sample.TCPInfo.Known = false;
    std::lock_guard lock(mu_);
    if (closing_ || ctx_->Done()) return;
    if (!windows_->pressureTransport) windows_->pressureTransport = std::make_unique<tcpSendPressureTransport>();
    // A sample from an inspector that is no longer the configured one is not kept.
    if (!sameSendPressureTransport(transport.get(), config_.TCPSendPressureTransport.get())) {
      sample = NativeTCPReaderSnapshot{};
    }
    outer = windows_->pressureTransport->observe(transport.get(), answered, queries, sample);
    outer.queryDuration = answered - asked;
  }
  const int64_t count = int64_t(candidates.size());
  for (const tuneCandidate& c : candidates) {
    const TimePoint asked = steady_clock::now();
    const netstack::TCPInfo info = c.ep->Info();
    std::optional<sendPressureObservation> observation;
    if (pressure) observation = querySendPressure(*c.ep, true, asked, 0, info);
    const TimePoint answered = steady_clock::now();
    std::unique_lock lock(mu_);
    tcpFlow& f = *c.flow;
    auto it = tcps_.find(f.id);
    // The flow may have been removed, replaced or retired while its endpoint was queried.
    if (it == tcps_.end() || it->second != c.flow || f.ep != c.ep || f.reserved == 0 || f.retired || f.proxyDone ||
        f.windowFailed || f.windowConfiguring || closing_ || ctx_->Done()) {
      continue;
    }
    const uint64_t sent = f.windowSendProgress, received = f.windowReceiveProgress;
    if (info.rtt.count() > 0) f.windowMinRTT = clampedRTT(info.rtt, f.windowMinRTT);
    int64_t send = windowGrowth(f.sendBytes, sent - f.windowLastSend, interval, f.windowMinRTT, kMaxSendBufferBytes);
    // The window scale fixed in the handshake bounds what the receive buffer can use.
    const int64_t receiveCeiling =
        f.advertisement.known ? std::min(kMaxReceiveBufferBytes, int64_t(65'535) << f.advertisement.scale)
                              : f.receiveBytes;
    // Before the advertisement is known the ceiling is the current size, so the buffer stays. With
    // scale 7 it is 65,535 << 7 = 8,388,480 bytes. The max keeps the ceiling from falling below
    // the present size.
    int64_t receive = windowGrowth(f.receiveBytes, received - f.windowLastReceive, interval, f.windowMinRTT,
                                   std::max(receiveCeiling, f.receiveBytes));
    bool pendingProposal = false;
    if (observation) {
      sendPressureObservation& o = *observation;
      o.copied = sent;
      o.pendingBytes = f.windowSendPending;
      o.capacity = f.sendBytes;
      o.mtu = f.peerMTU;
      o.queryDuration = answered - asked;
      o.observationAge = answered - t0;
      o.transport = outer;
      if (o.queryDuration > kSendPressureStale || o.observationAge > kSendPressureStale) o.known = false;
      if (outerStale || o.queryDuration > kSendPressureStale || answered - t0 > kSendPressureStale) {
        send = f.sendBytes;
        receive = f.receiveBytes;
      }
      // Probe state belongs to one endpoint; measurements of a previous one must not steer this
      // one.
      if (!f.sendPressure || f.sendPressure->owner() != c.ep.get()) {
        f.sendPressure = std::make_unique<tcpSendPressure>(c.ep.get());
      }
      tcpSendPressure& p = *f.sendPressure;
      const TCPSendPressureDecision before = p.decision();
      const int64_t demand = p.sendDemand(f.windowMinRTT, o);
      p.setDemand(demand);
      const int64_t proposal = p.observe(demand, o);
      const TCPSendPressureDecision after = p.decision();
      // The flow's counters are running totals, so only the difference goes into the gateway's.
      windows_->stats.SendPressureProposals += after.Proposals - before.Proposals;
      windows_->stats.SendPressureNoGain += after.NoGain - before.NoGain;
      windows_->stats.SendPressureInconclusive += after.Inconclusive - before.Inconclusive;
      // With the probe in force this replaces the size found from the copy rate. Only a proposal
      // above demand is a trial, to be accepted or rejected below.
      send = std::max(demand, proposal);
      pendingProposal = proposal > demand;
    }
    TCPWindowDecision* decision = config_.LocalDiagnostics ? &f.windowDecision : nullptr;
    if (decision) {
      decision->ElapsedNanos = sinceStart(now);
      decision->IntervalNanos = interval.count();
      decision->SentCopyDelta = sent - f.windowLastSend;
      decision->ReceivedCopyDelta = received - f.windowLastReceive;
      decision->RequestedSendBytes = send;
      decision->RequestedReceiveBytes = receive;
      decision->Outcome = 1;
      if (f.sendPressure) decision->SendPressure = f.sendPressure->decision();
    }
    // Tells the probe why its trial was dropped before copying the decision again, so the
    // diagnostics include the rejection.
    auto refuse = [&](uint8_t outcome, uint8_t reason) {
      if (pendingProposal) f.sendPressure->reject(reason);
      if (decision) {
        decision->Outcome = outcome;
        if (f.sendPressure) decision->SendPressure = f.sendPressure->decision();
      }
    };
    // The marks move even if growth is refused below, so the next pass measures only new bytes.
    f.windowLastSend = sent;
    f.windowLastReceive = received;
    // Twice the growth: the bytes in the stack's buffer and the same again on their way.
    const int64_t delta = 2 * ((send - f.sendBytes) + (receive - f.receiveBytes));
    // Growing only the send buffer from 131,072 to 262,144 makes delta 262,144.
    if (delta == 0) continue;
    // What remains for tuned buffers once the base slots, the link and output reservations and the
    // gateway's own base are taken off the smaller limit.
    const int64_t usable = std::min(config_.Budget->limit(), config_.Limits.MemoryBytes) - windows_->baseBytes -
                           linkReservation_ - config_.Limits.OutputBytes - kGatewayBase;
    if (windowFairShare(usable, count) < f.reserved + delta) {
      windows_->stats.FairShareDenied++;
      refuse(2, kPressureFairShare);
      continue;
    }
    if (delta < 0 || !config_.Budget->Reserve(delta)) {
      windows_->stats.BudgetDenied++;
      refuse(3, kPressureBudget);
      continue;
    }
    f.reserved += delta;
    // Keeps later passes away from this flow while the lock is open; the bytes are already
    // charged, so the larger buffers are covered from the start.
    f.windowConfiguring = true;
    const int64_t oldSend = f.sendBytes, oldReceive = f.receiveBytes;
    lock.unlock();
    c.ep->SetSendBufferSize(send);
    c.ep->SetReceiveBufferSize(receive);
    const int64_t gotSend = c.ep->SendBufferSize(), gotReceive = c.ep->ReceiveBufferSize();
    lock.lock();
    // The setters report nothing here, so the sizes are read back; one that differs counts as a
    // failure.
    const bool failed = gotSend != send || gotReceive != receive;
    if (pendingProposal) {
      // The trial counts as accepted only if the flow is still the same live one after the gap.
      const bool same = tcps_.count(f.id) && tcps_[f.id] == c.flow && f.ep == c.ep;
      if (failed) {
        f.sendPressure->reject(kPressureNotTaken);
      } else if (same && !f.windowReleasePending && !f.retired && !f.proxyDone && !closing_ && !ctx_->Done()) {
        f.sendPressure->accept(gotSend);
        windows_->stats.SendPressureGrowths++;
      } else {
        f.sendPressure->reject(kPressureFlowChanged);
      }
    }
    if (decision) {
      decision->Outcome = failed ? 5 : 4;
      if (f.sendPressure) decision->SendPressure = f.sendPressure->decision();
    }
    if (failed) {
      windows_->stats.ConfigurationErrors++;
      f.windowFailed = true;
      // A size outside the range is stored as 0, which the snapshot counts as an unknown buffer.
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
    // A release that became due during configuring was left for this point, where the sizes and
    // the reservation are settled.
    if (f.windowReleasePending) {
      f.windowReleasePending = false;
      releaseTCPReservationLocked(f);
    }
  }
}

WindowSnapshot socketGateway::windowSnapshotLocked() const {
  if (!windows_) return WindowSnapshot{};
  // Starts from the running counters and fills in the present state; the caller holds mu_.
  WindowSnapshot s = windows_->stats;
  s.Enabled = true;
  s.SendPressureProbeEnabled = sendPressureInForce();
  s.SendGrowthPolicy = s.SendPressureProbeEnabled ? 2 : 1;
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
  // A baseBytes of 0 marks the pool as closed, so a second call gives nothing back twice.
  if (!windows_ || windows_->baseBytes == 0) return;
  config_.Budget->Release(windows_->baseBytes);
  windows_->baseBytes = 0;
}

}  // namespace velora::packetgateway
