/*
 * Decides from successive observations of one flow when its send buffer may grow by a step and
 * whether the last step paid off. sendPressureBasic judges one observation, sendPressureInterval a
 * pair of them, and tcpSendPressure::observe drives the phases with the result. Enough qualified
 * intervals give a proposal and a baseline rate; accept confirms the applied size and starts an
 * evaluation, whose acknowledgement rate must beat that baseline. A failed evaluation ends the
 * probing, while an interrupted one may resume after a cooldown.
 */
#include "ternwick/packetgateway/tcp_send_pressure.h"

#include <limits>

#include "ternwick/packetgateway/window_allocator.h"

namespace velora::packetgateway {

using std::chrono::nanoseconds;

namespace {

constexpr uint32_t kPressureTCPInfoBytes = 88;
constexpr uint32_t kPressureNativeEstablished = 4;
constexpr int64_t kPressureSecondNanos = 1'000'000'000;
constexpr auto kPressureMinInterval = std::chrono::milliseconds(250);
constexpr auto kPressureMaxInterval = std::chrono::seconds(1);
// Three qualified intervals of at least 250 ms already add up to 750 ms, so with these values the
// round count decides. The time bound starts to matter if the minimum interval is lowered.
constexpr auto kPressureQualifyingTime = std::chrono::milliseconds(750);
constexpr uint8_t kPressureQualifyingRounds = 3;

// The signed advance of SND.UNA, modulo 2^32.
int32_t pressureACKAdvance(const sendPressureObservation& previous, const sendPressureObservation& current) {
  // The subtraction wraps and the cast restores the sign: from 4,294,967,290 to 10 is an advance
  // of 16, while a step backwards comes out negative instead of huge.
  return static_cast<int32_t>(current.queue.SndUna - previous.queue.SndUna);
}

// Differences mean something only within one connection, so the ports must match, the connection
// time must have moved on and no counter may have gone back.
bool comparableOuterSample(const NativeTCPReaderSnapshot& a, const NativeTCPReaderSnapshot& b) {
  const NativeTCPInfoSnapshot& x = a.TCPInfo;
  const NativeTCPInfoSnapshot& y = b.TCPInfo;
  return a.LocalPort == b.LocalPort && a.RemotePort == b.RemotePort && y.ConnectionTimeMs > x.ConnectionTimeMs &&
         y.BytesOut >= x.BytesOut && y.BytesIn >= x.BytesIn && y.BytesReordered >= x.BytesReordered &&
         y.BytesRetrans >= x.BytesRetrans && y.FastRetrans >= x.FastRetrans && y.DupAcksIn >= x.DupAcksIn &&
         y.TimeoutEpisodes >= x.TimeoutEpisodes && y.SynRetrans >= x.SynRetrans;
}

bool pressurePhaseIn(uint8_t phase, std::initializer_list<uint8_t> phases) {
  for (uint8_t p : phases) {
    if (p == phase) return true;
  }
  return false;
}

// a × b ≥ c × d without overflow.
bool pressureProductAtLeast(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return static_cast<unsigned __int128>(a) * b >= static_cast<unsigned __int128>(c) * d;
}

}  // namespace

bool usableNativeTCPSample(const NativeTCPReaderSnapshot& s) {
  const NativeTCPInfoSnapshot& i = s.TCPInfo;
  return s.Supported && s.LocalPortKnown && s.RemotePortKnown && s.LocalPort != 0 && s.RemotePort != 0 &&
         i.Queried && i.Known && i.RequestedVersion == 0 && i.ReturnedBytes == kPressureTCPInfoBytes &&
         i.Error == NativeSocketError::kNone && i.OSCode == 0 && i.StateRaw == kPressureNativeEstablished;
}

sendPressureTransportObservation tcpSendPressureTransport::observe(const NativeTCPReaderInspector* inspector,
                                                                   std::chrono::steady_clock::time_point now,
                                                                   uint64_t queries,
                                                                   const NativeTCPReaderSnapshot& snapshot) {
  sendPressureTransportObservation o;
  o.queries = queries;
  o.socket = snapshot;
  // An unusable sample drops the baseline, so the next usable one starts afresh instead of being
  // compared across the gap.
  if (!inspector || !usableNativeTCPSample(snapshot)) {
    haveLast = false;
    return o;
  }
  o.known = true;
  o.guard = kTransportBaseline;
  // A sample no later than the stored one is refused without replacing it, so the baseline stays
  // the newest.
  if (haveLast && now <= lastAt) {
    o.known = false;
    o.guard = kTransportNotComparable;
    return o;
  }
  const bool hadPrevious = haveLast;
  // The old sample is copied out before it is overwritten. The new one is stored even if the
  // comparison below fails, so after a change of inspector or connection the following sample can
  // be compared again.
  const NativeTCPReaderSnapshot previous = last;
  const NativeTCPReaderInspector* previousOwner = owner;
  owner = inspector;
  last = snapshot;
  lastAt = now;
  haveLast = true;
  // The first sample is known but stays a baseline, which sendPressureInterval reports as
  // kPressureUnknown; a flow can qualify from the second sample on at the earliest.
  if (!hadPrevious) return o;
  if (!sameSendPressureTransport(previousOwner, inspector) || !comparableOuterSample(previous, snapshot)) {
    o.known = false;
    o.guard = kTransportNotComparable;
    return o;
  }
  const NativeTCPInfoSnapshot& x = previous.TCPInfo;
  const NativeTCPInfoSnapshot& y = snapshot.TCPInfo;
  const bool retransmitted =
      y.BytesRetrans != x.BytesRetrans || y.FastRetrans != x.FastRetrans || y.TimeoutEpisodes != x.TimeoutEpisodes;
  o.guard = retransmitted ? kTransportRetransmitted : kTransportSteady;
  return o;
}

sendPressureObservation querySendPressure(netstack::Endpoint& ep, bool infoOK,
                                          std::chrono::steady_clock::time_point now, uint64_t copied,
                                          const netstack::TCPInfo& info) {
  sendPressureObservation o;
  o.at = now;
  o.info = info;
  o.copied = copied;
  o.queue = ep.SnapshotSendQueue();
  const netstack::TCPStats stats = ep.Stats();
  o.retx = stats.retransmits;
  o.timeouts = stats.timeouts;
  // Without a positive round-trip time the observation counts as unknown, and sendPressureBasic
  // stops there before it looks at the queue.
  o.known = infoOK && info.rtt.count() > 0;
  return o;
}

bool sendBufferFull(const sendPressureObservation& o) {
  // With a 262,144-byte buffer and 1,400-byte segments, the buffer is full from 260,744 used bytes
  // on.
  return o.queue.SendBufferBytes - o.queue.SndBufUsedBytes <= o.queue.MaxPayloadBytes;
}

uint8_t sendPressureBasic(const sendPressureObservation& o) {
  const netstack::SendQueueSnapshot& q = o.queue;
  if (!o.known) return kPressureUnknown;
  if (!q.SenderPresent || q.State != uint32_t(netstack::TCPState::kEstablished) ||
      o.info.state != netstack::TCPState::kEstablished || q.SendClosed || q.UnackedFIN) {
    return kPressureNotEstablished;
  }
  // Cross-checks the snapshot before its numbers are used. Used bytes must cover the
  // unacknowledged ones, or the unsigned subtraction further down would wrap, and the window must
  // cover the outstanding packets, or the room computed from it would be negative.
  if (o.capacity <= 0 || o.capacity != q.SendBufferBytes || q.SndBufUsedBytes < 0 ||
      q.SndBufUsedBytes > q.SendBufferBytes || q.MaxPayloadBytes <= 0 || q.OutstandingPackets < 0 ||
      q.CongestionWindowPackets < q.OutstandingPackets || uint64_t(q.SndBufUsedBytes) < q.UnackedPayloadBytes ||
      q.UnackedSequenceBytes != uint32_t(q.SndNxt - q.SndUna) || q.UnackedPayloadBytes != q.UnackedSequenceBytes) {
    return kPressureInconsistent;
  }
  if (!q.UnsentPayloadKnown) return kPressureUnknown;
  if (q.UnsentPayloadBytes != uint64_t(q.SndBufUsedBytes) - q.UnackedPayloadBytes) return kPressureInconsistent;
  // Qualifying needs everything in the buffer to be in flight already. With bytes still unsent, a
  // larger buffer would only lengthen the queue.
  if (q.UnsentPayloadBytes > 0) return kPressureUnsentQueued;
  if (o.info.ca_state != netstack::CongestionState::kOpen) return kPressureCongestion;
  // Rounded up to whole segments: at 1,400 bytes a step of 32,768 needs 24. Both the congestion
  // window and the peer's window must have room for a full step, otherwise the added buffer could
  // not be sent.
  const int64_t stepSegments = (kSendPressureStepBytes + q.MaxPayloadBytes - 1) / q.MaxPayloadBytes;
  if (q.CongestionWindowPackets - q.OutstandingPackets < stepSegments ||
      uint64_t(q.SendWindowBytes) < uint64_t(q.UnackedSequenceBytes) + kSendPressureStepBytes) {
    return kPressureNoRoom;
  }
  return kPressureQualified;
}

std::pair<uint8_t, uint64_t> sendPressureInterval(const sendPressureObservation& previous,
                                                  const sendPressureObservation& current) {
  uint8_t reason = sendPressureBasic(current);
  // The newer observation is judged first, so its reason wins when both fail.
  if (reason == kPressureQualified) reason = sendPressureBasic(previous);
  if (reason == kPressureQualified) {
    switch (current.transport.guard) {
      case kTransportSteady:
        reason = current.transport.known ? kPressureQualified : kPressureUnknown;
        break;
      case kTransportRetransmitted:
        reason = kPressureCongestion;
        break;
      default:
        // A baseline, unusable or incomparable outer sample says nothing about retransmissions
        // during the interval, so the interval cannot qualify.
        reason = kPressureUnknown;
    }
  }
  const int32_t acked = pressureACKAdvance(previous, current);
  if (reason == kPressureQualified) {
    const nanoseconds span = current.at - previous.at;
    // Both bounds are inclusive: 250 ms and 1 s pass. The same bounds reject a zero or negative
    // span before a rate is computed from it.
    if (span < kPressureMinInterval || span > kPressureMaxInterval) {
      reason = kPressureBadInterval;
    } else if (current.mtu != previous.mtu || current.queue.MaxPayloadBytes != previous.queue.MaxPayloadBytes ||
               current.retx != previous.retx || current.timeouts != previous.timeouts) {
      reason = kPressureCongestion;
    } else if (acked <= 0) {
      reason = kPressureNoACKProgress;
    } else if (!(current.copied > previous.copied && current.pendingBytes > 0 && previous.pendingBytes > 0)) {
      reason = kPressureNoWritePressure;
    }
  }
  // The acknowledged bytes are returned even when the interval is rejected, because observe
  // reports them as ACKDelta; an advance of zero or less gives 0.
  return {reason, acked > 0 ? uint64_t(acked) : 0};
}

uint64_t sendPressureRate(uint64_t bytes, int64_t nanos) {
  if (nanos <= 0) return 0;
  // The factor is 8 bits times 10^9 ns, so 1,000,000 bytes in one second give 8,000,000. The
  // product can exceed 64 bits, hence the wider type.
  const unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 8'000'000'000ULL / uint64_t(nanos);
  return rate > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(rate);
}

// Call this before observe with the same observation: observe replaces last_, and the span would
// then be zero. The current capacity as the answer means no change, which also holds the size
// still while a growth is proposed, evaluated or cooling down.
int64_t tcpSendPressure::sendDemand(nanoseconds minRTT, const sendPressureObservation& o) const {
  if (!haveLast_ || last_.capacity != o.capacity ||
      pressurePhaseIn(d_.Phase, {kPressureProposed, kPressureEvaluating, kPressureCooling})) {
    return o.capacity;
  }
  const auto [reason, acked] = sendPressureInterval(last_, o);
  if (reason != kPressureQualified || !sendBufferFull(last_) || !sendBufferFull(o)) return o.capacity;
  return windowGrowth(o.capacity, acked, o.at - last_.at, minRTT, kSendPressureCeilingBytes);
}

void tcpSendPressure::resetQualification(uint8_t reason) {
  d_.QualifiedRounds = 0;
  d_.QualifiedNanos = 0;
  qualifiedACK_ = 0;
  d_.Reason = reason;
  // Every phase but these three falls back to idle. Callers that want one of them to last set it
  // before the reset, while accept must set evaluating after it.
  if (!pressurePhaseIn(d_.Phase, {kPressureNoGain, kPressureLimit, kPressureCooling})) d_.Phase = kPressureIdle;
}

int64_t tcpSendPressure::observe(int64_t demand, const sendPressureObservation& o) {
  const NativeTCPInfoSnapshot& outer = o.transport.socket.TCPInfo;
  d_.TransportKnown = o.transport.known;
  d_.TransportGuard = o.transport.guard;
  d_.TransportQueries = o.transport.queries;
  d_.TransportConnectionTimeMs = outer.ConnectionTimeMs;
  d_.TransportQueryDurationNanos = o.transport.queryDuration.count();
  d_.TransportBytesRetrans = outer.BytesRetrans;
  d_.TransportFastRetrans = outer.FastRetrans;
  d_.TransportTimeoutEpisodes = outer.TimeoutEpisodes;
  d_.TransportLocalPort = o.transport.socket.LocalPort;
  d_.TransportRemotePort = o.transport.socket.RemotePort;
  d_.EndpointQueryDurationNanos = o.queryDuration.count();
  d_.ObservationAgeNanos = o.observationAge.count();
  d_.PendingWriteBytes = o.pendingBytes;
  d_.ACKDelta = 0;
  if (!haveLast_) {
    last_ = o;
    haveLast_ = true;
    resetQualification(sendPressureBasic(o));
    return 0;
  }
  const sendPressureObservation previous = last_;
  last_ = o;
  const int32_t advance = pressureACKAdvance(previous, o);
  if (advance > 0) d_.ACKDelta = uint32_t(advance);
  // These two phases are final for this controller: no later call leaves them. The diagnostics
  // above and last_ are still refreshed.
  if (pressurePhaseIn(d_.Phase, {kPressureNoGain, kPressureLimit})) return 0;

  auto [reason, acked] = sendPressureInterval(previous, o);
  // The first evaluated interval begins at the old capacity, so during an evaluation the size is
  // compared with the accepted one; otherwise the growth itself would count as an interruption.
  const bool capacityMoved =
      d_.Phase == kPressureEvaluating ? o.capacity != want_ : o.capacity != previous.capacity;
  if (reason == kPressureQualified && capacityMoved) reason = kPressureSizeChanged;
  d_.ACKDelta = uint32_t(std::min<uint64_t>(acked, std::numeric_limits<uint32_t>::max()));
  const int64_t span = (o.at - previous.at).count();
  // One full end is enough for an interval to count as buffer-limited.
  const bool neitherFull = !sendBufferFull(previous) && !sendBufferFull(o);

  if (d_.Phase == kPressureCooling) {
    if (reason == kPressureQualified && neitherFull) reason = kPressureNotFull;
    if (reason == kPressureQualified && o.capacity == want_) {
      // Only an unbroken run counts, since any other interval sets the sum back to 0 below.
      // Intervals of 400 ms give 400, 800 and 1,200 ms, so the third one ends the cooldown.
      d_.CooldownNanos += span;
      d_.Reason = kPressureCoolingDown;
      if (d_.CooldownNanos >= kPressureSecondNanos) {
        d_.Resumptions++;
        d_.Phase = kPressureIdle;
        d_.CooldownNanos = 0;
        resetQualification(kPressureQualified);
      }
      return 0;
    }
    d_.CooldownNanos = 0;
    resetQualification(reason);
    return 0;
  }

  if (reason != kPressureQualified) {
    if (d_.Phase == kPressureEvaluating) {
      d_.Inconclusive++;
      // An interrupted evaluation proves neither gain nor loss. The phase becomes final unless a
      // resumption and a growth are both still available, in which case cooling replaces it.
      // InterruptedBy keeps the cause, because Reason is overwritten with kPressureInterrupted.
      d_.Phase = kPressureNoGain;
      d_.InterruptedBy = reason;
      d_.CooldownNanos = 0;
      if (d_.Resumptions < kSendPressureMaxResumptions && d_.Accepted < kSendPressureMaxGrowths) {
        d_.Phase = kPressureCooling;
      }
      reason = kPressureInterrupted;
    }
    resetQualification(reason);
    return 0;
  }

  if (d_.Phase == kPressureEvaluating) {
    d_.EvaluationACKBytes += acked;
    d_.EvaluationNanos += span;
    d_.EvaluationACKBitsPerSecond = sendPressureRate(d_.EvaluationACKBytes, d_.EvaluationNanos);
    if (d_.EvaluationNanos < kPressureSecondNanos) return 0;
    // Compares the two rates by cross-multiplying, so no rounding can hide a difference, and a tie
    // counts as no gain. A baseline of 750,000 bytes in 750 ms against 1,000,000 in 1,000 ms is a
    // tie; 1,000,001 bytes would pass.
    if (pressureProductAtLeast(d_.BaselineACKBytes, uint64_t(d_.EvaluationNanos), uint64_t(d_.BaselineNanos),
                       d_.EvaluationACKBytes)) {
      d_.NoGain++;
      d_.Phase = kPressureNoGain;
      resetQualification(kPressureNoGainReason);
    } else if (d_.Accepted == kSendPressureMaxGrowths) {
      d_.Phase = kPressureLimit;
      resetQualification(kPressureLimitReached);
    } else {
      // The growth paid off, so the phase returns to idle and the next step has to collect its
      // qualifying rounds from zero.
      resetQualification(kPressureQualified);
    }
  } else if (demand == o.capacity) {
    if (neitherFull) {
      resetQualification(kPressureNotFull);
    } else if (d_.Accepted < kSendPressureMaxGrowths &&
               o.capacity + kSendPressureStepBytes <= kSendPressureCeilingBytes) {
      d_.Phase = kPressureQualifying;
      d_.Reason = kPressureQualified;
      d_.QualifiedRounds++;
      d_.QualifiedNanos += span;
      qualifiedACK_ += acked;
      if (d_.QualifiedRounds < kPressureQualifyingRounds || d_.QualifiedNanos < nanoseconds(kPressureQualifyingTime).count()) {
        return 0;
      }
      // A capacity of 262,144 proposes 294,912. The qualifying totals become the baseline now,
      // because accept clears them.
      want_ = o.capacity + kSendPressureStepBytes;
      d_.Proposals++;
      d_.Phase = kPressureProposed;
      d_.BaselineACKBytes = qualifiedACK_;
      d_.BaselineNanos = d_.QualifiedNanos;
      d_.BaselineACKBitsPerSecond = sendPressureRate(qualifiedACK_, d_.QualifiedNanos);
      return want_;
    } else {
      d_.Phase = kPressureLimit;
      resetQualification(kPressureLimitReached);
    }
  } else {
    // The demand passed in asks for another size, so the rounds collected at the current one are
    // dropped.
    resetQualification(kPressureDemandMoved);
  }
  if (!pressurePhaseIn(d_.Phase, {kPressureNoGain, kPressureLimit, kPressureCooling})) d_.Phase = kPressureIdle;
  return 0;
}

void tcpSendPressure::accept(int64_t applied) {
  // Only the exact proposed size starts an evaluation; another size, another phase or a used-up
  // growth count leaves the state as it is. Call it before the next observe, which may move the
  // phase on.
  if (d_.Phase != kPressureProposed || applied != want_ || d_.Accepted >= kSendPressureMaxGrowths) return;
  d_.Accepted++;
  d_.AcceptedExtraBytes += kSendPressureStepBytes;
  resetQualification(kPressureQualified);
  d_.Phase = kPressureEvaluating;
  d_.EvaluationACKBytes = 0;
  d_.EvaluationNanos = 0;
  d_.EvaluationACKBitsPerSecond = 0;
}

}  // namespace velora::packetgateway
