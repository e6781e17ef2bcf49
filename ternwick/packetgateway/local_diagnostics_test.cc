/*
 * Checks the counters and classifications that describe what a relayed flow is doing. The record
 * tests feed events to a fresh recorder and compare the snapshot taken afterwards. The pump tests
 * walk one direction through begin, the matching returned call, and finish. The wait tests start
 * from an inspection whose values point to no cause, change only what a case needs, and check the
 * reason chosen. The last test shares one history across several inspections, because its deltas
 * depend on which earlier inspection was kept.
 */
#include "ternwick/packetgateway/local_diagnostics.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/netio/io_errors.h"
#include "internal/runtime/context.h"
#include "ternwick/packetgateway/native_conn.h"
#include "ternwick/packetgateway/native_tcp_sample_test_util.h"
#include "ternwick/packetgateway/tcp_flow_inspection.h"
#include "ternwick/packetgateway/tcp_pump_diagnostics.h"

namespace velora::packetgateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LocalDiagnosticsRecord, Writes) {
  struct Case {
    const char* name;
    int64_t written, asked, nanos;
    bool failed;
    WriteDiagnostics want;
  };
  // The want rows are positional, so they depend on the field order of WriteDiagnostics. A write
  // of nothing counts as a zero write and not as a partial one, while 10 of 300 bytes with an
  // error counts as both partial and failed. The negative duration of -4 must add 0 to the total
  // and the maximum.
  const Case cases[] = {
      {"zero bytes", 0, 300, 5, false, {1, 0, 0, 1, 0, 5, 5}},
      {"100 of 300", 100, 300, 7, false, {1, 100, 1, 0, 0, 7, 7}},
      {"all of 300", 300, 300, 9, false, {1, 300, 0, 0, 0, 9, 9}},
      {"failed after 10", 10, 300, -4, true, {1, 10, 1, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    localDiagnostics d(64);
    d.recordWrite(true, c.written, c.asked, std::chrono::nanoseconds(c.nanos), c.failed);
    const LocalDiagnostics v = d.snapshot();
    const WriteDiagnostics& w = v.TCP.InnerWrites;
    EXPECT_EQ(w.Calls, c.want.Calls) << c.name;
    EXPECT_EQ(w.Bytes, c.want.Bytes) << c.name;
    EXPECT_EQ(w.PartialWrites, c.want.PartialWrites) << c.name;
    EXPECT_EQ(w.ZeroWrites, c.want.ZeroWrites) << c.name;
    EXPECT_EQ(w.Errors, c.want.Errors) << c.name;
    EXPECT_EQ(w.TotalNanos, c.want.TotalNanos) << c.name;
    EXPECT_EQ(w.MaxNanos, c.want.MaxNanos) << c.name;
    // Passing true to recordWrite selects the inner counters, so the native ones must stay
    // untouched.
    EXPECT_EQ(v.TCP.NativeWrites.Calls, 0u) << c.name;
  }
}

TEST(LocalDiagnosticsRecord, LinkWrites) {
  struct Case {
    const char* name;
    int64_t asked, accepted;
    bool failed;
    int64_t queued;
    LinkDiagnostics want;
  };
  // Accepting fewer packets than asked without an error means the queue was full: 3 of 5 gives 2
  // unaccepted, one partial write and one full event. With an error, the shortfall counts as a
  // write error instead of a full event. Accepting none is not partial, as no packet got through.
  const Case cases[] = {
      {"3 of 5 without error", 5, 3, false, 40, {64, 1, 3, 2, 1, 1, 0, 0, 40}},
      {"all 5", 5, 5, false, 12, {64, 1, 5, 0, 0, 0, 0, 0, 12}},
      {"none of 5 without error", 5, 0, false, 64, {64, 1, 0, 5, 0, 1, 0, 0, 64}},
      {"2 of 5 with an error", 5, 2, true, 3, {64, 1, 2, 3, 1, 0, 1, 0, 3}},
  };
  for (const Case& c : cases) {
    localDiagnostics d(64);
    d.recordLinkWrite(c.asked, c.accepted, c.failed, c.queued);
    const LinkDiagnostics l = d.snapshot().Link;
    EXPECT_EQ(l.CapacityPackets, c.want.CapacityPackets) << c.name;
    EXPECT_EQ(l.WriteCalls, c.want.WriteCalls) << c.name;
    EXPECT_EQ(l.AcceptedPackets, c.want.AcceptedPackets) << c.name;
    EXPECT_EQ(l.UnacceptedPackets, c.want.UnacceptedPackets) << c.name;
    EXPECT_EQ(l.PartialWrites, c.want.PartialWrites) << c.name;
    EXPECT_EQ(l.QueueFullEvents, c.want.QueueFullEvents) << c.name;
    EXPECT_EQ(l.WriteErrors, c.want.WriteErrors) << c.name;
    EXPECT_EQ(l.ObservedPeakPackets, c.want.ObservedPeakPackets) << c.name;
  }
}

// One sample is reused and altered between calls, so fields not set again keep their earlier
// values. A minimum of 0 means that nothing has been seen yet, which is why zero readings must not
// be taken for real minima.
TEST(LocalDiagnosticsRecord, EndpointSamplesKeepMinimaAtZeroUntilPositive) {
  localDiagnostics d(64);
  endpointSample s;
  s.sendQueueKnown = true;
  s.statsKnown = true;
  s.infoKnown = true;
  d.recordEndpoint(s);  // a send buffer of 0 and an RTT of 0
  TCPDiagnostics t = d.snapshot().TCP;
  EXPECT_EQ(t.SendBufferMin, 0);
  EXPECT_EQ(t.SRTTMinNanos, 0u);
  EXPECT_EQ(t.PositiveRTTSamples, 0u);
  EXPECT_EQ(t.EndpointLookups, 1u);

  s.sendBuffer = 262'144;
  s.sendQueue = 1000;
  s.info.rtt = 20ms;
  s.info.rto = 200ms;
  s.info.cwnd = 10;
  s.stats.retransmits = 3;
  d.recordEndpoint(s);
  // The smaller send buffer still becomes the minimum although the queue and information reads are
  // marked as failed. The 5 ms RTT and the window of 0 must be ignored, because infoKnown is false
  // for this sample. That leaves 20 ms and 10 packets as the minima.
  s.sendBuffer = 131'072;
  s.info.rtt = 5ms;
  s.info.cwnd = 0;
  s.infoKnown = false;
  s.sendQueueKnown = false;
  d.recordEndpoint(s);
  t = d.snapshot().TCP;
  EXPECT_EQ(t.SendBufferMin, 131'072);
  EXPECT_EQ(t.SendBufferMax, 262'144);
  EXPECT_EQ(t.SRTTMinNanos, 20'000'000u) << "a failed information read is not a sample";
  EXPECT_EQ(t.CwndMinPackets, 10u);
  // The first two samples had readable information and the third did not. Only the second had an
  // RTT above zero, hence one positive sample out of two.
  EXPECT_EQ(t.TCPInfoSamples, 2u);
  EXPECT_EQ(t.TCPInfoErrors, 1u);
  EXPECT_EQ(t.PositiveRTTSamples, 1u);
  EXPECT_EQ(t.SendQueueSamples, 2u);
  EXPECT_EQ(t.SendQueueErrors, 1u);
  EXPECT_EQ(t.SendQueueObservedMax, 1000);
  EXPECT_EQ(t.EndpointRetransmitsMax, 3u);
}

// The arguments are total TCP flows, retired, pending and UDP flows. Active flows are derived: 10
// - 2 - 3 = 5 in the first call. Each peak is kept on its own, so the results mix calls: retired
// peaks at 5 and pending at 4 in the second call, while the total stays at 10 from the first.
TEST(LocalDiagnosticsRecord, ResourcePeaksAndAdmission) {
  localDiagnostics d(64);
  d.recordResourcePeaks(10, 2, 3, 4);
  d.recordResourcePeaks(6, 5, 4, 1);
  d.recordResourcePeaks(3, 1, 4, 0);  // active never goes negative
  // The counter is named by a pointer to member, so one function serves every admission limit.
  d.recordAdmission(&AdmissionDiagnostics::TCPFlowLimit);
  d.recordAdmission(&AdmissionDiagnostics::TCPFlowLimit);
  d.recordAdmission(&AdmissionDiagnostics::UDPMemory);
  const LocalDiagnostics v = d.snapshot();
  EXPECT_TRUE(v.Enabled);
  EXPECT_EQ(v.Resources.PeakTCPFlows, 10);
  EXPECT_EQ(v.Resources.PeakActiveTCP, 5);
  EXPECT_EQ(v.Resources.PeakRetiredTCP, 5);
  EXPECT_EQ(v.Resources.PeakPendingTCP, 4);
  EXPECT_EQ(v.Resources.PeakUDPFlows, 4);
  EXPECT_EQ(v.Admission.TCPFlowLimit, 2u);
  EXPECT_EQ(v.Admission.UDPMemory, 1u);
  EXPECT_EQ(v.Admission.TCPMemory, 0u);
}

TEST(TCPPumpDiagnosticsTest, ErrorCodes) {
  struct Case {
    const char* name;
    Error err;
    TCPPumpErrorCode code;
  };
  // Several errors share one code: a context deadline, an i/o deadline and a timeout inside a
  // network error all become kPumpDeadline. The wrapped rows require matching through the wrapper
  // and not just on the outermost error. An error with no code of its own, such as a reset, falls
  // to kPumpOtherError.
  const Case cases[] = {
      {"none", Error(), kPumpNoError},
      {"end of stream", kErrEndOfStream, kPumpEndOfStream},
      {"EOF wrapped", Error::Wrap("read", kErrEOF), kPumpEndOfStream},
      {"cancelled", kErrCanceled, kPumpCanceled},
      {"context deadline", kErrDeadlineExceeded, kPumpDeadline},
      {"i/o deadline", kErrDeadline, kPumpDeadline},
      {"i/o timeout in a network error", NetworkError("write", kErrIOTimeout), kPumpDeadline},
      {"closed connection", kErrClosedConn, kPumpClosed},
      {"short write", kErrShortWrite, kPumpShortWrite},
      {"reset", kErrConnReset, kPumpOtherError},
  };
  for (const Case& c : cases) EXPECT_EQ(tcpPumpErrorCode(c.err), c.code) << c.name;
}

TEST(TCPPumpDiagnosticsTest, DirectionEndings) {
  struct Case {
    const char* name;
    std::function<void(tcpPumpDirection&)> run;
    uint8_t phase, failurePhase, terminal;
  };
  const Case cases[] = {
      {"end of stream completes",
       [](tcpPumpDirection& d) {
         auto t = d.begin(kPumpReading);
         // The read reports the end of stream, but finish gets no error. The direction therefore
         // ends as completed with kPumpNoError, since the terminal error comes from finish.
         d.readReturned(t, 0, kErrEndOfStream);
         d.finish(kPumpReading, Error());
       },
       kPumpCompleted, kPumpNotStarted, kPumpNoError},
      {"a failed write fails in the write phase",
       [](tcpPumpDirection& d) {
         auto t = d.begin(kPumpReading);
         d.readReturned(t, 100, Error());
         t = d.begin(kPumpWriting);
         // 40 bytes were written and 60 of the 100 read are still pending. The phase given to
         // finish is the one reported as the failure phase.
         d.writeReturned(t, 40, 60, kErrClosedConn);
         d.finish(kPumpWriting, kErrClosedConn);
       },
       kPumpFailed, kPumpWriting, kPumpClosed},
      {"a pacing timeout fails in the pacing phase",
       [](tcpPumpDirection& d) {
         auto t = d.begin(kPumpPacing);
         d.paceReturned(t);
         d.finish(kPumpPacing, kErrDeadlineExceeded);
       },
       kPumpFailed, kPumpPacing, kPumpDeadline},
  };
  for (const Case& c : cases) {
    tcpPumpDirection d(Clock::now());
    c.run(d);
    const TCPPumpDirectionDiagnostics v = d.snapshot();
    // Completed means that the direction has ended, so it is true for failures too. Phase tells
    // kPumpCompleted from kPumpFailed.
    EXPECT_TRUE(v.Completed) << c.name;
    EXPECT_FALSE(v.ReadPending || v.WritePending) << c.name;
    EXPECT_EQ(v.Phase, c.phase) << c.name;
    EXPECT_EQ(v.FailurePhase, c.failurePhase) << c.name;
    EXPECT_EQ(v.TerminalError, c.terminal) << c.name;
  }
  // The counters of a read and a partial write.
  tcpPumpDirection d(Clock::now());
  // The value from begin must go to the returned call of the same operation. Between the two the
  // snapshot shows the call as pending.
  auto t = d.begin(kPumpReading);
  EXPECT_TRUE(d.snapshot().ReadPending);
  d.readReturned(t, 100, Error());
  t = d.begin(kPumpWriting);
  EXPECT_EQ(d.snapshot().Phase, kPumpWriting);
  d.writeReturned(t, 40, 60, Error());
  const TCPPumpDirectionDiagnostics v = d.snapshot();
  EXPECT_EQ(v.ReadCalls, 1u);
  EXPECT_EQ(v.ReadBytes, 100u);
  EXPECT_EQ(v.WriteBytes, 40u);
  // 100 bytes read less 40 written leaves 60 pending, and the phase falls back to between calls
  // because no operation is open.
  EXPECT_EQ(v.PendingWriteBytes, 60);
  EXPECT_EQ(v.Phase, kPumpBetweenCalls);
  EXPECT_GT(v.LastProgressElapsedNanos, 0);
  // Null stands for diagnostics being off: the snapshot is disabled and begin gives the zero time
  // point.
  EXPECT_FALSE(snapshotPumps(nullptr).Enabled);
  EXPECT_EQ(pumpBegin(nullptr, kPumpReading), Clock::time_point{});
}

// A record of one inspection: the pump toward the client in `phase`, the native socket
// usable with receive window `window`, a consistent send queue.
TCPFlowDiagnostics Inspection(int64_t elapsedMs, uint8_t phase, uint32_t window = 65'535) {
  TCPFlowDiagnostics c;
  c.ElapsedNanos = elapsedMs * 1'000'000;
  c.Pumps.Enabled = true;
  TCPPumpDirectionDiagnostics& d = c.Pumps.NativeToVirtual;
  d.Phase = phase;
  d.ReadPending = phase == kPumpReading;
  d.WritePending = phase == kPumpWriting;
  // The phase starts at 1 ms, so an inspection at 100 ms must report a phase age of 99 ms.
  d.PhaseStartedElapsedNanos = 1'000'000;
  c.NativeSocketAttached = true;
  c.NativeSocket = testing::UsableTCPSample(40'000, 80, uint64_t(elapsedMs));
  c.NativeSocket.TCPInfo.RcvWnd = window;
  c.TCPInfoKnown = true;
  c.SenderQueueKnown = true;
  netstack::SendQueueSnapshot& s = c.SenderQueue;
  s.SenderPresent = true;
  // The sender figures agree with each other and hit no limit. 21,000 - 1,000 = 20,000 bytes are
  // in flight, which is 14 packets of up to 1,460 bytes. That is below the client window of
  // 65,535, the congestion window of 40 packets and the buffer of 131,072. A case changes one of
  // these to trigger its reason.
  s.MaxPayloadBytes = 1460;
  s.SendBufferBytes = 131'072;
  s.SndBufUsedBytes = 20'000;
  s.SndUna = 1000;
  s.SndNxt = 21'000;
  s.UnackedSequenceBytes = s.UnackedPayloadBytes = 20'000;
  s.UnsentPayloadKnown = true;
  s.SendWindowBytes = 65'535;
  s.CongestionWindowPackets = 40;
  s.OutstandingPackets = 14;
  return c;
}

TEST(TCPWaitHistoryTest, Classification) {
  struct Case {
    const char* name;
    uint8_t phase;
    std::function<void(TCPFlowDiagnostics&)> change;
    uint8_t reason;
  };
  const auto none = [](TCPFlowDiagnostics&) {};
  // Limits are reached at equality: a client window of 20,000 matches the bytes in flight, and 40
  // outstanding packets match the congestion window. Raising SndNxt by one makes the sequence
  // range 20,001 against 20,000 unacknowledged bytes, so the queue contradicts itself and stays
  // unclassified.
  const Case cases[] = {
      {"completed", kPumpCompleted, [](TCPFlowDiagnostics& c) { c.Pumps.NativeToVirtual.Completed = true; },
       kWaitCompleted},
      {"pacing", kPumpPacing, none, kWaitPacing},
      {"reading, nothing waiting", kPumpReading, none, kWaitNativeData},
      {"reading with bytes waiting", kPumpReading,
       [](TCPFlowDiagnostics& c) {
         c.NativeSocket.AvailableBytesKnown = true;
         c.NativeSocket.AvailableBytes = 10;
       },
       kWaitReadWithBytesAvailable},
      {"writing, inconsistent queue", kPumpWriting, [](TCPFlowDiagnostics& c) { c.SenderQueue.SndNxt++; },
       kWaitUnclassified},
      {"writing in recovery", kPumpWriting,
       [](TCPFlowDiagnostics& c) { c.CongestionState = uint32_t(netstack::CongestionState::kRecovery); },
       kWaitCongestionRecovery},
      {"client window full", kPumpWriting, [](TCPFlowDiagnostics& c) { c.SenderQueue.SendWindowBytes = 20'000; },
       kWaitClientWindow},
      {"congestion window full", kPumpWriting,
       [](TCPFlowDiagnostics& c) { c.SenderQueue.OutstandingPackets = 40; }, kWaitCongestionWindow},
      {"unsent data", kPumpWriting,
       [](TCPFlowDiagnostics& c) {
         // The two values change together: 20,000 unacknowledged plus 10,000 unsent bytes make the
         // 30,000 used.
         c.SenderQueue.SndBufUsedBytes = 30'000;
         c.SenderQueue.UnsentPayloadBytes = 10'000;
       },
       kWaitUnsentQueued},
      {"send buffer full", kPumpWriting,
       [](TCPFlowDiagnostics& c) {
         // Only 1,000 bytes remain free, less than one payload of 1,460, and this already counts
         // as full.
         c.SenderQueue.SendBufferBytes = 21'000;
       },
       kWaitSendBufferFull},
      {"writing, cause unknown", kPumpWriting, none, kWaitWriting},
      {"writing without a queue snapshot", kPumpWriting, [](TCPFlowDiagnostics& c) { c.SenderQueueKnown = false; },
       kWaitWriting},
      {"between calls", kPumpBetweenCalls, none, kWaitBetweenCalls},
  };
  for (const Case& c : cases) {
    TCPFlowDiagnostics r = Inspection(100, c.phase);
    c.change(r);
    // A new history for each case keeps earlier inspections from influencing the result. Passing
    // the same pumps as before and after means that nothing moved during the 1 ms of queries.
    tcpWaitHistory h;
    const TCPWaitDiagnostics w = h.observe(1ms, r, r.Pumps);
    EXPECT_TRUE(w.Fresh && w.PumpStable) << c.name;
    EXPECT_EQ(w.Reason, c.reason) << c.name;
    EXPECT_EQ(w.PhaseAgeNanos, 99'000'000) << c.name;
  }
}

// The steps share one history and must stay in this order, since each kept inspection is the base
// for the next comparison.
TEST(TCPWaitHistoryTest, SlowOrMovingInspectionsAreNotKept) {
  tcpWaitHistory h;
  TCPFlowDiagnostics first = Inspection(100, kPumpReading, 0);
  // Queries that took 300 ms are too slow to describe one moment. The window of 0 is therefore
  // neither reported nor counted.
  TCPWaitDiagnostics w = h.observe(300ms, first, first.Pumps);
  EXPECT_FALSE(w.Fresh);
  EXPECT_EQ(w.Reason, kWaitUnclassified);
  EXPECT_FALSE(w.NativeWindowKnown);
  EXPECT_EQ(w.NativeZeroWindowSamples, 0u);

  // The pump moved during the queries: not stable, not classified, not kept.
  TCPFlowDiagnostics moving = Inspection(150, kPumpReading);
  TCPPumpDiagnostics after = moving.Pumps;
  // One more returned read is enough to show that the pump moved between the two snapshots.
  after.NativeToVirtual.ReadReturns++;
  w = h.observe(1ms, moving, after);
  EXPECT_FALSE(w.PumpStable);
  EXPECT_EQ(w.Reason, kWaitUnclassified);

  // Neither was kept: the next usable inspection has nothing to compare with.
  TCPFlowDiagnostics second = Inspection(200, kPumpReading, 0);
  w = h.observe(1ms, second, second.Pumps);
  EXPECT_TRUE(w.Fresh);
  EXPECT_FALSE(w.DeltaKnown);
  // The count is 1 and not 2, because the zero window of the slow first inspection was dropped.
  EXPECT_EQ(w.NativeZeroWindowSamples, 1u);

  // Against the kept second inspection: the window reopened, bytes arrived unread.
  TCPFlowDiagnostics third = Inspection(400, kPumpReading, 8192);
  third.NativeSocket.TCPInfo.BytesIn = 5000;
  // Both ends of the range advance by 3,000, so the bytes in flight stay at 20,000 and the queue
  // remains consistent while the acknowledgement delta becomes 3,000.
  third.SenderQueue.SndUna += 3000;
  third.SenderQueue.SndNxt += 3000;
  w = h.observe(1ms, third, third.Pumps);
  EXPECT_TRUE(w.DeltaKnown);
  // 400 ms less the 200 ms of the second inspection. The read counters are equal in both, so the
  // 5,000 new bytes count as arrival without a read.
  EXPECT_EQ(w.IntervalNanos, 200'000'000);
  EXPECT_EQ(w.PreviousNativeWindow, 0u);
  EXPECT_EQ(w.CurrentNativeWindow, 8192u);
  EXPECT_TRUE(w.NativeWindowReopened);
  EXPECT_EQ(w.NativeWindowReopens, 1u);
  EXPECT_EQ(w.NativeBytesInDelta, 5000u);
  EXPECT_EQ(w.NativeArrivalWithoutReadSamples, 1u);
  EXPECT_EQ(w.ACKDelta, 3000u);
  EXPECT_FALSE(w.NativeWireWindowKnown);

  // More than a second later: no deltas.
  TCPFlowDiagnostics late = Inspection(1500, kPumpReading, 8192);
  late.NativeSocket.TCPInfo.BytesIn = 6000;
  // The last kept inspection was at 400 ms, so 1,100 ms have passed and the deltas are left at
  // zero.
  w = h.observe(1ms, late, late.Pumps);
  EXPECT_FALSE(w.DeltaKnown);
  EXPECT_EQ(w.ACKDelta, 0u);
}

}  // namespace
}  // namespace velora::packetgateway
