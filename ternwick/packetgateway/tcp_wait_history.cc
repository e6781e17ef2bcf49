// The wait classification of the flow inspection: why the pump toward the client is
// waiting, and the native connection's receive window between inspections.
#include "ternwick/packetgateway/tcp_flow_inspection.h"
#include "ternwick/packetgateway/tcp_send_pressure.h"

namespace velora::packetgateway {

namespace {

// An inspection that took longer than this is stale: it gets no wait reason and no native window,
// and it is not kept for the next comparison.
constexpr int64_t kWaitFreshNanos = 250'000'000;
constexpr int64_t kWaitMaxIntervalNanos = 1'000'000'000;

bool waitUsableNative(const NativeTCPReaderSnapshot& s) {
  return s.SocketError == NativeSocketError::kNone && usableNativeTCPSample(s);
}

// Comparing the start time and call counters as well as the phase catches a pump that left a phase
// and entered it again between the two readings.
bool waitSamePhase(const TCPPumpDirectionDiagnostics& a, const TCPPumpDirectionDiagnostics& b) {
  return a.Phase == b.Phase && a.PhaseStartedElapsedNanos == b.PhaseStartedElapsedNanos &&
         a.ReadCalls == b.ReadCalls && a.ReadReturns == b.ReadReturns && a.WriteCalls == b.WriteCalls &&
         a.WriteReturns == b.WriteReturns;
}

// The sequence difference is taken in 32 bits so that it survives a wrap. The sign of the used
// bytes is tested before they are cast to unsigned, where a negative value would look huge. For
// example, 130,072 used with 130,000 unacknowledged requires exactly 72 unsent.
bool waitQueueConsistent(const netstack::SendQueueSnapshot& s) {
  return s.SenderPresent && s.MaxPayloadBytes > 0 && s.SendBufferBytes > 0 && s.UnsentPayloadKnown &&
         s.SndBufUsedBytes >= 0 && s.SndBufUsedBytes <= s.SendBufferBytes &&
         s.UnackedPayloadBytes <= uint64_t(s.SndBufUsedBytes) && s.UnackedSequenceBytes == uint32_t(s.SndNxt - s.SndUna) &&
         s.UnackedPayloadBytes == s.UnackedSequenceBytes &&
         s.UnsentPayloadBytes == uint64_t(s.SndBufUsedBytes) - s.UnackedPayloadBytes && s.OutstandingPackets >= 0 &&
         s.CongestionWindowPackets >= 0;
}

// The first match wins, so the order is part of the result. Queue checks apply to a pending write
// alone, and the windows come before the full buffer because a closed window also fills the buffer
// and is the more useful answer.
uint8_t classifyWait(const TCPFlowDiagnostics& c) {
  const TCPPumpDirectionDiagnostics& d = c.Pumps.NativeToVirtual;
  const netstack::SendQueueSnapshot& s = c.SenderQueue;
  if (d.Completed) return kWaitCompleted;
  if (d.Phase == kPumpPacing) return kWaitPacing;
  if (d.ReadPending) {
    return c.NativeSocket.AvailableBytesKnown && c.NativeSocket.AvailableBytes > 0 ? kWaitReadWithBytesAvailable
                                                                                    : kWaitNativeData;
  }
  if (!d.WritePending) return kWaitBetweenCalls;
  if (!c.SenderQueueKnown) return kWaitWriting;
  if (!waitQueueConsistent(s)) return kWaitUnclassified;
  if (c.TCPInfoKnown && c.CongestionState != uint32_t(netstack::CongestionState::kOpen)) {
    return kWaitCongestionRecovery;
  }
  // One more full payload must fit: with 64,000 bytes unacknowledged and a payload of 1,460, a
  // window of 65,000 is below 65,460 and counts as the limit.
  if (int64_t(s.SendWindowBytes) < int64_t(s.UnackedSequenceBytes) + s.MaxPayloadBytes) return kWaitClientWindow;
  if (s.OutstandingPackets >= s.CongestionWindowPackets) return kWaitCongestionWindow;
  if (s.UnsentPayloadBytes > 0) return kWaitUnsentQueued;
  if (s.SendBufferBytes - s.SndBufUsedBytes <= s.MaxPayloadBytes) return kWaitSendBufferFull;
  return kWaitWriting;
}

}  // namespace

TCPWaitDiagnostics tcpWaitHistory::observe(std::chrono::nanoseconds query, const TCPFlowDiagnostics& c,
                                           const TCPPumpDiagnostics& pumps) {
  TCPWaitDiagnostics w;
  w.QueryDurationNanos = query.count();
  w.Fresh = query.count() <= kWaitFreshNanos;
  const TCPPumpDirectionDiagnostics& d = c.Pumps.NativeToVirtual;
  w.PumpStable = c.Pumps.Enabled && pumps.Enabled && waitSamePhase(d, pumps.NativeToVirtual);
  if (w.PumpStable && c.ElapsedNanos - d.PhaseStartedElapsedNanos >= 0) {
    w.PhaseAgeNanos = c.ElapsedNanos - d.PhaseStartedElapsedNanos;
  }
  const bool nativeUsable = waitUsableNative(c.NativeSocket);
  w.NativeWindowKnown = w.Fresh && nativeUsable;
  if (w.NativeWindowKnown) w.CurrentNativeWindow = c.NativeSocket.TCPInfo.RcvWnd;
  // On the first call last_ is still empty and this number means nothing; have_ keeps it from
  // being used through steady.
  const int64_t interval = c.ElapsedNanos - last_.ElapsedNanos;
  const bool intervalValid = interval >= 1 && interval <= kWaitMaxIntervalNanos;
  const bool steady = have_ && w.Fresh && w.PumpStable && intervalValid;
  const NativeTCPInfoSnapshot& now = c.NativeSocket.TCPInfo;
  const NativeTCPInfoSnapshot& then = last_.NativeSocket.TCPInfo;
  // Deltas need the same ports, a later connection time and counters that did not fall, otherwise
  // the unsigned subtractions below could wrap or mix two connections.
  if (steady && w.NativeWindowKnown && waitUsableNative(last_.NativeSocket) &&
      c.NativeSocket.LocalPort == last_.NativeSocket.LocalPort &&
      c.NativeSocket.RemotePort == last_.NativeSocket.RemotePort && now.ConnectionTimeMs > then.ConnectionTimeMs &&
      now.BytesIn >= then.BytesIn && d.ReadBytes >= last_.Pumps.NativeToVirtual.ReadBytes) {
    w.DeltaKnown = true;
    w.IntervalNanos = interval;
    w.PreviousNativeWindow = then.RcvWnd;
    w.NativeBytesInDelta = now.BytesIn - then.BytesIn;
    w.ReadBytesDelta = d.ReadBytes - last_.Pumps.NativeToVirtual.ReadBytes;
    if (w.PreviousNativeWindow == 0 && w.CurrentNativeWindow != 0) {
      w.NativeWindowReopened = true;
      reopens_++;
    }
    if (d.ReadPending && w.NativeBytesInDelta > 0 && w.ReadBytesDelta == 0) arrivalWithoutRead_++;
  }
  if (steady && c.SenderQueueKnown && last_.SenderQueueKnown) {
    // The signed cast handles a wrap, so 0xFFFFFF00 to 0x100 is 512, and turns a step backwards
    // into a negative value that is ignored.
    const int32_t advance = int32_t(c.SenderQueue.SndUna - last_.SenderQueue.SndUna);
    if (advance > 0) w.ACKDelta = uint64_t(advance);
  }
  // Counted without a previous inspection or a stable pump, unlike the reopen and arrival
  // counters, which need both.
  if (w.NativeWindowKnown && w.CurrentNativeWindow == 0) zero_++;
  w.NativeZeroWindowSamples = zero_;
  w.NativeWindowReopens = reopens_;
  w.NativeArrivalWithoutReadSamples = arrivalWithoutRead_;
  if (w.Fresh && w.PumpStable) w.Reason = classifyWait(c);
  // A stale or unstable inspection breaks the chain, so the one after it yields no deltas and
  // merely becomes the new base if it qualifies.
  have_ = w.Fresh && w.PumpStable;
  if (have_) last_ = c;
  return w;
}

}  // namespace velora::packetgateway
