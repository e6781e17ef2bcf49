/*
 * Folds events and endpoint samples into one record of counters, peaks and minima. Recording
 * methods hold mu_ just for the arithmetic, and snapshot copies the whole record under the same
 * lock, so a reader sees no half-recorded event. Endpoint data arrives in two steps:
 * readEndpointSample queries the endpoint without mu_, then recordEndpoint merges the result.
 */
#include "ternwick/packetgateway/local_diagnostics.h"

#include <algorithm>


namespace velora::packetgateway {

namespace {

// Zero stands for "no sample yet", so zero and negative values are skipped. From 0, the samples
// 30, 0, 20 give 30, 30, 20.
template <class T>
void lowerPositiveMin(T& min, T v) {
  if (v > 0 && (min == 0 || v < min)) min = v;
}

}  // namespace

// A negative count adds no bytes, since the unsigned cast would wrap, and is neither a partial nor
// a zero write.
void addWrite(WriteDiagnostics& w, int64_t written, int64_t asked, int64_t nanos, bool failed) {
  w.Calls++;
  if (written > 0) w.Bytes += uint64_t(written);
  if (written > 0 && written < asked) w.PartialWrites++;
  if (written == 0) w.ZeroWrites++;
  if (failed) w.Errors++;
  const uint64_t d = uint64_t(std::max<int64_t>(nanos, 0));
  w.TotalNanos += d;
  w.MaxNanos = std::max(w.MaxNanos, d);
}

endpointSample readEndpointSample(netstack::Endpoint& ep) {
  endpointSample s;
  s.sendBuffer = ep.SendBufferSize();
  s.sendQueue = ep.SendQueueSize();
  // A negative size means the queue could not be read; recordEndpoint then counts an error and
  // ignores the value.
  s.sendQueueKnown = s.sendQueue >= 0;
  s.stats = ep.Stats();
  s.statsKnown = true;
  s.info = ep.Info();
  s.infoKnown = true;
  return s;
}

LocalDiagnostics localDiagnostics::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

void localDiagnostics::recordWrite(bool inner, int64_t written, int64_t asked, std::chrono::nanoseconds took,
                                   bool failed) {
  std::lock_guard lock(mu_);
  addWrite(inner ? value_.TCP.InnerWrites : value_.TCP.NativeWrites, written, asked, took.count(), failed);
}

void localDiagnostics::recordAdmission(uint64_t AdmissionDiagnostics::*field) {
  std::lock_guard lock(mu_);
  (value_.Admission.*field)++;
}

// Active flows are what remains of the total: 10 with 3 retired and 2 pending gives 5. Each peak
// is kept on its own, so peaks from different moments need not add up.
void localDiagnostics::recordResourcePeaks(int64_t total, int64_t retired, int64_t pending, int64_t udp) {
  std::lock_guard lock(mu_);
  ResourceDiagnostics& r = value_.Resources;
  r.PeakTCPFlows = std::max(r.PeakTCPFlows, total);
  r.PeakActiveTCP = std::max(r.PeakActiveTCP, std::max<int64_t>(total - retired - pending, 0));
  r.PeakRetiredTCP = std::max(r.PeakRetiredTCP, retired);
  r.PeakPendingTCP = std::max(r.PeakPendingTCP, pending);
  r.PeakUDPFlows = std::max(r.PeakUDPFlows, udp);
}

void localDiagnostics::recordEndpoint(const endpointSample& s) {
  std::lock_guard lock(mu_);
  TCPDiagnostics& t = value_.TCP;
  t.EndpointLookups++;
  if (s.sendQueueKnown) {
    t.SendQueueSamples++;
    t.SendQueueObservedMax = std::max(t.SendQueueObservedMax, s.sendQueue);
  } else {
    t.SendQueueErrors++;
  }
  if (s.statsKnown) {
    t.TCPStatsSamples++;
    t.EndpointRetransmitsMax = std::max(t.EndpointRetransmitsMax, s.stats.retransmits);
    t.EndpointTimeoutsMax = std::max(t.EndpointTimeoutsMax, s.stats.timeouts);
  }
  // The buffer size has no known flag; a zero just leaves the minimum alone.
  lowerPositiveMin(t.SendBufferMin, s.sendBuffer);
  t.SendBufferMax = std::max(t.SendBufferMax, s.sendBuffer);
  if (!s.infoKnown) {
    t.TCPInfoErrors++;
    // The queue, stats and buffer figures above are kept even without TCP info.
    return;
  }
  t.TCPInfoSamples++;
  // Clamped before the cast, or a negative time would become a huge maximum.
  const uint64_t srtt = uint64_t(std::max<int64_t>(s.info.rtt.count(), 0));
  const uint64_t rto = uint64_t(std::max<int64_t>(s.info.rto.count(), 0));
  if (srtt > 0) t.PositiveRTTSamples++;
  lowerPositiveMin(t.SRTTMinNanos, srtt);
  t.SRTTMaxNanos = std::max(t.SRTTMaxNanos, srtt);
  lowerPositiveMin(t.RTOMinNanos, rto);
  t.RTOMaxNanos = std::max(t.RTOMaxNanos, rto);
  lowerPositiveMin(t.CwndMinPackets, s.info.cwnd);
  t.CwndMaxPackets = std::max(t.CwndMaxPackets, s.info.cwnd);
}

// 10 asked and 4 accepted adds 4 accepted, 6 unaccepted and one partial write. The shortfall
// counts as a full queue only when the write did not fail.
void localDiagnostics::recordLinkWrite(int64_t asked, int64_t accepted, bool failed, int64_t queued) {
  std::lock_guard lock(mu_);
  LinkDiagnostics& l = value_.Link;
  l.WriteCalls++;
  if (accepted > 0) l.AcceptedPackets += uint64_t(accepted);
  if (accepted < asked) {
    // A negative accepted count is treated as none, so the packets counted never exceed those
    // asked.
    l.UnacceptedPackets += uint64_t(asked - std::max<int64_t>(accepted, 0));
    if (accepted > 0) l.PartialWrites++;
    if (!failed) l.QueueFullEvents++;
  }
  if (failed) l.WriteErrors++;
  l.ObservedPeakPackets = std::max(l.ObservedPeakPackets, queued);
}

void localDiagnostics::recordOutputRejected() {
  std::lock_guard lock(mu_);
  value_.Link.OutputRejectedBatches++;
}

void localDiagnostics::recordProfileFallback(bool headroom) {
  std::lock_guard lock(mu_);
  (headroom ? value_.TCP.HeadroomFallbacks : value_.TCP.ProfileBudgetFallbacks)++;
}

}  // namespace velora::packetgateway
