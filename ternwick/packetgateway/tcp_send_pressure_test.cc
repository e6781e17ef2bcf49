/*
 * Exercises the controller that grows a TCP send buffer in 32,768-byte steps, the pure rules it
 * judges observations by, and the guard over the outer connection's counters. Controller tests run
 * through driver, which keeps a running time, acknowledged sequence and copied count and turns
 * them into one observation per step. They start with a zero-length step as baseline, then walk
 * the phases: three good intervals give a proposal, accept or reject answers it, and a further
 * second of intervals decides whether the larger buffer paid off. Rule tests skip the driver and
 * alter one clean observation per table row. Times are computed, not read from a clock.
 */
#include "ternwick/packetgateway/tcp_send_pressure.h"
#include "ternwick/packetgateway/native_tcp_sample_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace velora::packetgateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lies well past the clock's epoch, so a default-constructed time point cannot be mistaken for the
// time of a test observation.
const Clock::time_point kT0 = Clock::time_point{} + 1000s;

// The transport test passes its samples to observe directly, so the empty snapshot carries no data
// there; two instances serve as two distinct connection identities.
struct fixedInspector : NativeTCPReaderInspector {
  packetgateway::NativeTCPReaderSnapshot NativeTCPReaderSnapshot() override { return {}; }
};

// A clean, full-buffer observation of an established flow with room in both windows.
sendPressureObservation Clean(std::chrono::milliseconds at, uint32_t sndUna, uint64_t copied,
                              int64_t capacity = 131'072) {
  // The fields must agree with one another, or the rules report an inconsistent observation. At
  // the default capacity 130,072 bytes are used and all are unacknowledged, so unsent payload is 0
  // and 1,000 bytes stay free, less than one 1,460-byte payload. The client window leaves 65,536
  // bytes of room and the congestion window 110 packets, both above what a 32,768-byte step needs.
  sendPressureObservation o;
  o.at = kT0 + at;
  o.known = true;
  o.info.rtt = 10ms;
  o.info.state = netstack::TCPState::kEstablished;
  o.info.ca_state = netstack::CongestionState::kOpen;
  netstack::SendQueueSnapshot& q = o.queue;
  const int64_t used = capacity - 1000;
  q.State = uint32_t(netstack::TCPState::kEstablished);
  q.SenderPresent = true;
  q.SendBufferBytes = capacity;
  q.SndBufUsedBytes = used;
  q.SndUna = sndUna;
  q.SndNxt = sndUna + uint32_t(used);
  q.UnackedSequenceBytes = uint32_t(used);
  q.UnackedPayloadBytes = uint64_t(used);
  q.UnsentPayloadKnown = true;
  q.SendWindowBytes = uint32_t(used) + 65'536;
  q.CongestionWindowPackets = 200;
  q.OutstandingPackets = 90;
  q.MaxPayloadBytes = 1460;
  o.capacity = capacity;
  o.mtu = 1500;
  o.pendingBytes = 4096;
  o.copied = copied;
  o.transport.known = true;
  o.transport.guard = kTransportSteady;
  return o;
}

// Feeds observations every `step` ms acking `acked` bytes each, at `capacity`, and gives
// the last result of observe.
struct driver {
  tcpSendPressure p;
  // These totals persist between steps, so unless a change is passed, an observation differs from
  // the one before it by one step's time and bytes.
  std::chrono::milliseconds at{0};
  uint32_t una = 1;
  uint64_t copied = 0;

  int64_t Step(std::chrono::milliseconds step, uint32_t acked, int64_t capacity,
               const std::function<void(sendPressureObservation&)>& change = {}) {
    at += step;
    una += acked;
    // Copied bytes advance with the acknowledged ones because an interval in which nothing was
    // copied is refused for lack of write pressure.
    copied += acked;
    sendPressureObservation o = Clean(at, una, copied, capacity);
    // The change touches this observation and not the running totals, so the next step is clean
    // again without undoing anything.
    if (change) change(o);
    return p.observe(capacity, o);
  }
  // Qualifies with three 250 ms intervals of `acked` bytes and accepts the proposal.
  void GrowOnce(uint32_t acked, int64_t capacity) {
    // Needs an idle controller that has already seen a baseline observation, since it feeds
    // exactly the three intervals a proposal takes. A failed ASSERT returns from this helper but
    // not from the calling test. After it succeeds, the caller has to step with the grown
    // capacity.
    Step(250ms, acked, capacity);
    Step(250ms, acked, capacity);
    const int64_t want = Step(250ms, acked, capacity);
    ASSERT_EQ(want, capacity + kSendPressureStepBytes);
    p.accept(want);
    ASSERT_EQ(p.decision().Phase, kPressureEvaluating);
  }
};

TEST(SendPressureController, QualificationNeedsThreeRoundsAndSevenHundredFiftyMilliseconds) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> intervals;
    // 0 means no proposal; otherwise this is the whole new buffer size, not the increment.
    int64_t lastResult;
    uint8_t phase, rounds;
  };
  // Rounds and time must both suffice: two 400 ms intervals cover 800 ms, beyond the 750 ms, yet
  // count as two rounds and propose nothing. The 1.2 s interval does not count as a round at all,
  // so the controller stays idle.
  const Case cases[] = {
      {"three 250 ms intervals propose on the third", {250ms, 250ms, 250ms}, 131'072 + 32'768, kPressureProposed, 3},
      {"two 400 ms intervals are two rounds", {400ms, 400ms}, 0, kPressureQualifying, 2},
      {"two 250 ms intervals are not enough", {250ms, 250ms}, 0, kPressureQualifying, 2},
      {"1.2 s apart is outside the interval", {1200ms}, 0, kPressureIdle, 0},
  };
  for (const Case& c : cases) {
    driver d;
    EXPECT_EQ(d.Step(0ms, 0, 131'072), 0) << c.name;  // the first observation is the baseline
    int64_t last = -1;
    for (auto step : c.intervals) last = d.Step(step, 10'000, 131'072);
    const TCPSendPressureDecision s = d.p.decision();
    EXPECT_EQ(last, c.lastResult) << c.name;
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.QualifiedRounds, c.rounds) << c.name;
    EXPECT_TRUE(s.Enabled) << c.name;
    if (c.phase == kPressureProposed) {
      EXPECT_EQ(s.Proposals, 1u) << c.name;
      EXPECT_EQ(s.BaselineACKBytes, 30'000u) << c.name;
      EXPECT_EQ(s.BaselineNanos, 750'000'000) << c.name;
      // 30,000 bytes are 240,000 bits, and over 0.75 s that makes 320,000 bits per second.
      EXPECT_EQ(s.BaselineACKBitsPerSecond, 320'000u) << c.name;
    }
    if (c.intervals.front() == 1200ms) {
      EXPECT_EQ(s.Reason, kPressureBadInterval) << c.name;
    }
  }
}

TEST(SendPressureController, EvaluationOutcomes) {
  struct Case {
    const char* name;
    uint32_t evaluationACK;  // per 250 ms, against 10,000 while qualifying
    uint8_t phase, reason;
    uint64_t noGain;
    uint8_t accepted;
  };
  // The gain has to be strict. The baseline is 320,000 bits per second; four intervals of 10,000
  // bytes give the same rate and end in no gain, while four of 10,001 give 320,032 and let the
  // controller continue.
  const Case cases[] = {
      {"equal rate: no gain, stopped for good", 10'000, kPressureNoGain, kPressureNoGainReason, 1, 1},
      {"lower rate: no gain", 9'000, kPressureNoGain, kPressureNoGainReason, 1, 1},
      {"higher rate: keeps going", 10'001, kPressureIdle, kPressureQualified, 0, 1},
  };
  for (const Case& c : cases) {
    driver d;
    d.Step(0ms, 0, 131'072);
    d.GrowOnce(10'000, 131'072);
    const int64_t grown = 131'072 + 32'768;
    // Three intervals reach 750 ms, short of the one second an evaluation lasts, so the fourth
    // step below is the one that decides.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d.Step(250ms, c.evaluationACK, grown), 0) << c.name;
      EXPECT_EQ(d.p.decision().Phase, kPressureEvaluating) << c.name << ": ended before a second";
    }
    d.Step(250ms, c.evaluationACK, grown);
    const TCPSendPressureDecision s = d.p.decision();
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.NoGain, c.noGain) << c.name;
    EXPECT_EQ(s.Accepted, c.accepted) << c.name;
    // The accepted bytes stay on record in all three outcomes, including those without gain:
    // ending an evaluation does not take the growth back.
    EXPECT_EQ(s.AcceptedExtraBytes, 32'768) << c.name;
    EXPECT_EQ(s.EvaluationNanos, 1'000'000'000) << c.name;
    if (c.phase == kPressureNoGain) {
      // Even five times the qualifying rate must not restart it, because the no-gain phase is
      // final.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(d.Step(250ms, 50'000, grown), 0) << c.name << ": a stopped controller proposed";
      EXPECT_EQ(d.p.decision().Phase, kPressureNoGain) << c.name;
    }
  }
}

TEST(SendPressureController, StopsAtTheLimit) {
  driver d;
  d.Step(0ms, 0, 131'072);
  int64_t capacity = 131'072;
  for (int growth = 0; growth < 8; ++growth) {
    // The baseline is measured anew for each growth, so 10,000 bytes per interval qualify again
    // although the evaluation before ran at 20,000.
    d.GrowOnce(10'000, capacity);
    capacity += 32'768;
    // Doubling the rate makes the evaluation a gain, which returns the controller to idle for the
    // next growth. After the eighth acceptance the same four steps end in the limit phase instead;
    // GrowOnce has checked that acceptance itself still leads to evaluating.
    for (int i = 0; i < 4; ++i) d.Step(250ms, 20'000, capacity);
  }
  TCPSendPressureDecision s = d.p.decision();
  EXPECT_EQ(s.Accepted, 8);
  EXPECT_EQ(s.Phase, kPressureLimit);
  EXPECT_EQ(s.Reason, kPressureLimitReached);
  EXPECT_EQ(s.AcceptedExtraBytes, 8 * 32'768);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.Step(250ms, 10'000, capacity), 0);
  EXPECT_EQ(d.p.decision().Proposals, 8u);

  // A qualifying interval at a size the next step would carry past 32 MiB.
  for (int64_t big : {int64_t{33'521'665}, int64_t{33'554'432}}) {
    // 33,521,665 + 32,768 is 33,554,433, one byte past 32 MiB. The limit shows on the first
    // qualifying interval, without waiting for three rounds.
    driver near;
    near.Step(0ms, 0, big);
    EXPECT_EQ(near.Step(250ms, 10'000, big), 0);
    s = near.p.decision();
    EXPECT_EQ(s.Phase, kPressureLimit) << big;
    EXPECT_EQ(s.Reason, kPressureLimitReached) << big;
  }
  // One byte less lands exactly on 33,554,432, which is still allowed, so the interval counts as a
  // normal round.
  driver below;
  below.Step(0ms, 0, 33'521'664);
  below.Step(250ms, 10'000, 33'521'664);
  EXPECT_EQ(below.p.decision().Phase, kPressureQualifying);
}

TEST(SendPressureController, OuterRetransmissionDisqualifiesAndInterrupts) {
  auto retransmitted = [](sendPressureObservation& o) { o.transport.guard = kTransportRetransmitted; };
  driver qualifying;
  qualifying.Step(0ms, 0, 131'072);
  qualifying.Step(250ms, 10'000, 131'072);
  // One good round has been collected by now; a retransmission on the outer connection discards it
  // rather than pausing the count.
  qualifying.Step(250ms, 10'000, 131'072, retransmitted);
  TCPSendPressureDecision s = qualifying.p.decision();
  EXPECT_EQ(s.Reason, kPressureCongestion);
  EXPECT_EQ(s.Phase, kPressureIdle);
  EXPECT_EQ(s.QualifiedRounds, 0);

  driver evaluating;
  evaluating.Step(0ms, 0, 131'072);
  evaluating.GrowOnce(10'000, 131'072);
  const int64_t grown = 131'072 + 32'768;
  // During an evaluation the same signal says nothing about whether the growth helped, so the
  // result is inconclusive and not a no-gain. Reason reports the interruption, while InterruptedBy
  // keeps its cause.
  evaluating.Step(250ms, 10'000, grown, retransmitted);
  s = evaluating.p.decision();
  EXPECT_EQ(s.Inconclusive, 1u);
  EXPECT_EQ(s.InterruptedBy, kPressureCongestion);
  EXPECT_EQ(s.Reason, kPressureInterrupted);
  EXPECT_EQ(s.Phase, kPressureCooling);

  // A second of clean intervals at the accepted size resumes.
  for (int i = 0; i < 3; ++i) evaluating.Step(250ms, 10'000, grown);
  // 750 ms of clean intervals are not enough to leave cooling; the fourth interval completes the
  // second and clears the cooldown time.
  EXPECT_EQ(evaluating.p.decision().Phase, kPressureCooling);
  EXPECT_EQ(evaluating.p.decision().Reason, kPressureCoolingDown);
  evaluating.Step(250ms, 10'000, grown);
  s = evaluating.p.decision();
  EXPECT_EQ(s.Phase, kPressureIdle);
  EXPECT_EQ(s.Resumptions, 1);
  EXPECT_EQ(s.CooldownNanos, 0);
}

TEST(SendPressureController, ThirdInterruptionStopsForGood) {
  auto retransmitted = [](sendPressureObservation& o) { o.transport.guard = kTransportRetransmitted; };
  driver d;
  d.Step(0ms, 0, 131'072);
  int64_t capacity = 131'072;
  for (int round = 0; round < 3; ++round) {
    d.GrowOnce(10'000, capacity);
    capacity += 32'768;
    d.Step(250ms, 10'000, capacity, retransmitted);
    // The first two interruptions cool down and resume after four clean intervals, which GrowOnce
    // needs in order to start from idle. The third skips cooling and goes straight to the final
    // phase.
    if (round < 2) {
      ASSERT_EQ(d.p.decision().Phase, kPressureCooling) << round;
      for (int i = 0; i < 4; ++i) d.Step(250ms, 10'000, capacity);
      ASSERT_EQ(d.p.decision().Phase, kPressureIdle) << round;
    }
  }
  EXPECT_EQ(d.p.decision().Phase, kPressureNoGain);
  EXPECT_EQ(d.p.decision().Inconclusive, 3u);
}

TEST(SendPressureController, RefusedProposalReturnsToIdle) {
  for (uint8_t reason : {kPressureFairShare, kPressureBudget, kPressureNotTaken, kPressureFlowChanged}) {
    driver d;
    d.Step(0ms, 0, 131'072);
    d.Step(250ms, 10'000, 131'072);
    d.Step(250ms, 10'000, 131'072);
    ASSERT_GT(d.Step(250ms, 10'000, 131'072), 0);
    // The caller's reason is kept as given, so a diagnostic reader can tell a refused budget from
    // a changed flow.
    d.p.reject(reason);
    EXPECT_EQ(d.p.decision().Phase, kPressureIdle) << int(reason);
    EXPECT_EQ(d.p.decision().Reason, reason) << int(reason);
    EXPECT_EQ(d.p.decision().Accepted, 0) << int(reason);
  }
  // An applied size other than the proposal is not an acceptance.
  driver d;
  d.Step(0ms, 0, 131'072);
  d.Step(250ms, 10'000, 131'072);
  d.Step(250ms, 10'000, 131'072);
  const int64_t want = d.Step(250ms, 10'000, 131'072);
  // A mismatched size is ignored and leaves the proposal outstanding; it neither counts as
  // accepted nor returns the controller to idle.
  d.p.accept(want - 1);
  EXPECT_EQ(d.p.decision().Phase, kPressureProposed);
  EXPECT_EQ(d.p.decision().Accepted, 0);
}

TEST(SendPressureRules, BasicReasons) {
  struct Case {
    const char* name;
    std::function<void(sendPressureObservation&)> change;
    uint8_t reason;
  };
  // Rows start from the same clean observation, so a result is due to its own change. The
  // congestion room is counted in whole segments: a 32,768-byte step needs 23 of 1,460 bytes
  // (33,580), as 22 carry just 32,120. With a window of 200, 177 outstanding packets leave 23 and
  // pass, while 178 leave 22 and fail.
  const Case cases[] = {
      {"clean", [](sendPressureObservation&) {}, kPressureQualified},
      {"not known", [](sendPressureObservation& o) { o.known = false; }, kPressureUnknown},
      {"no sender", [](sendPressureObservation& o) { o.queue.SenderPresent = false; }, kPressureNotEstablished},
      {"close-wait", [](sendPressureObservation& o) { o.info.state = netstack::TCPState::kCloseWait; },
       kPressureNotEstablished},
      {"FIN unacknowledged", [](sendPressureObservation& o) { o.queue.UnackedFIN = true; }, kPressureNotEstablished},
      {"capacity differs", [](sendPressureObservation& o) { o.capacity += 1; }, kPressureInconsistent},
      {"used above the buffer", [](sendPressureObservation& o) { o.queue.SndBufUsedBytes = o.queue.SendBufferBytes + 1; },
       kPressureInconsistent},
      {"cwnd below outstanding", [](sendPressureObservation& o) { o.queue.CongestionWindowPackets = 89; },
       kPressureInconsistent},
      {"sequence bytes disagree", [](sendPressureObservation& o) { o.queue.SndNxt += 1; }, kPressureInconsistent},
      {"unsent unknown", [](sendPressureObservation& o) { o.queue.UnsentPayloadKnown = false; }, kPressureUnknown},
      {"unsent miscounted", [](sendPressureObservation& o) { o.queue.UnsentPayloadBytes = 5; }, kPressureInconsistent},
      {"unsent queued",
       [](sendPressureObservation& o) {
         // All four counters move together so that the queue stays consistent: 129,972
         // unacknowledged plus 100 unsent is still the 130,072 used. Otherwise the row would
         // report an inconsistency instead of queued data.
         o.queue.SndNxt -= 100;
         o.queue.UnackedSequenceBytes -= 100;
         o.queue.UnackedPayloadBytes -= 100;
         o.queue.UnsentPayloadBytes = 100;
       },
       kPressureUnsentQueued},
      {"recovery", [](sendPressureObservation& o) { o.info.ca_state = netstack::CongestionState::kRecovery; },
       kPressureCongestion},
      {"cwnd room below 23 segments", [](sendPressureObservation& o) { o.queue.OutstandingPackets = 178; }, kPressureNoRoom},
      {"cwnd room of 23 segments", [](sendPressureObservation& o) { o.queue.OutstandingPackets = 177; },
       kPressureQualified},
      {"client window 1 byte short",
       [](sendPressureObservation& o) { o.queue.SendWindowBytes = o.queue.UnackedSequenceBytes + 32'767; },
       kPressureNoRoom},
      {"client window just enough",
       [](sendPressureObservation& o) { o.queue.SendWindowBytes = o.queue.UnackedSequenceBytes + 32'768; },
       kPressureQualified},
  };
  for (const Case& c : cases) {
    sendPressureObservation o = Clean(0ms, 1, 0);
    c.change(o);
    EXPECT_EQ(sendPressureBasic(o), c.reason) << c.name;
  }
}

TEST(SendPressureRules, IntervalReasons) {
  struct Case {
    const char* name;
    std::chrono::milliseconds span;
    std::function<void(sendPressureObservation&)> change;
    uint8_t reason;
    uint64_t acked;
  };
  // The bounds are inclusive at 250 ms and at one second. The acknowledged count is returned even
  // when the interval is refused, hence 5000 in rows that fail for another reason.
  const Case cases[] = {
      {"clean", 250ms, [](sendPressureObservation&) {}, kPressureQualified, 5000},
      {"one second", 1000ms, [](sendPressureObservation&) {}, kPressureQualified, 5000},
      {"249 ms", 249ms, [](sendPressureObservation&) {}, kPressureBadInterval, 5000},
      {"1.2 s", 1200ms, [](sendPressureObservation&) {}, kPressureBadInterval, 5000},
      {"outer steady but not known", 250ms, [](sendPressureObservation& o) { o.transport.known = false; },
       kPressureUnknown, 5000},
      {"outer retransmitted", 250ms, [](sendPressureObservation& o) { o.transport.guard = kTransportRetransmitted; },
       kPressureCongestion, 5000},
      {"outer baseline only", 250ms, [](sendPressureObservation& o) { o.transport.guard = kTransportBaseline; },
       kPressureUnknown, 5000},
      {"outer not comparable", 250ms,
       [](sendPressureObservation& o) { o.transport.guard = kTransportNotComparable; }, kPressureUnknown, 5000},
      {"MTU changed", 250ms, [](sendPressureObservation& o) { o.mtu = 1400; }, kPressureCongestion, 5000},
      {"a retransmission", 250ms, [](sendPressureObservation& o) { o.retx = 1; }, kPressureCongestion, 5000},
      {"a timeout", 250ms, [](sendPressureObservation& o) { o.timeouts = 1; }, kPressureCongestion, 5000},
      {"nothing acknowledged", 250ms,
       [](sendPressureObservation& o) {
         // Moving both ends back keeps their distance equal to the unacknowledged bytes, so the
         // missing progress is what gets reported and not an inconsistent queue.
         o.queue.SndUna -= 5000;
         o.queue.SndNxt -= 5000;
       },
       kPressureNoACKProgress, 0},
      {"nothing copied", 250ms, [](sendPressureObservation& o) { o.copied = 0; }, kPressureNoWritePressure, 5000},
      {"no write pending", 250ms, [](sendPressureObservation& o) { o.pendingBytes = 0; }, kPressureNoWritePressure,
       5000},
      {"the current observation is not known", 250ms, [](sendPressureObservation& o) { o.known = false; },
       kPressureUnknown, 5000},
  };
  for (const Case& c : cases) {
    const sendPressureObservation previous = Clean(0ms, 1, 0);
    sendPressureObservation current = Clean(c.span, 5001, 5000);
    c.change(current);
    const auto [reason, acked] = sendPressureInterval(previous, current);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(acked, c.acked) << c.name;
  }
  // SND.UNA wraps around 2^32.
  const auto [reason, acked] = sendPressureInterval(Clean(0ms, 0xFFFF'F000u, 0), Clean(250ms, 0x1000u, 10));
  EXPECT_EQ(reason, kPressureQualified);
  // The unsigned difference 0x1000 - 0xFFFFF000 is 0x2000, or 8,192 bytes, so a wrap counts as
  // ordinary progress.
  EXPECT_EQ(acked, 0x2000u);
}

TEST(SendPressureRules, Rate) {
  // 1,000 bytes in one second are 8,000 bits per second. A zero or negative duration gives 0, and
  // a result too large for 64 bits saturates instead of wrapping.
  EXPECT_EQ(sendPressureRate(1000, 1'000'000'000), 8000u);
  EXPECT_EQ(sendPressureRate(1000, 0), 0u);
  EXPECT_EQ(sendPressureRate(1000, -5), 0u);
  EXPECT_EQ(sendPressureRate(std::numeric_limits<uint64_t>::max(), 1), std::numeric_limits<uint64_t>::max());
}

TEST(SendPressureRules, DemandFollowsTheAcknowledgedRate) {
  tcpSendPressure p;
  const sendPressureObservation first = Clean(0ms, 1, 0);
  EXPECT_EQ(p.sendDemand(50ms, first), 131'072) << "no previous observation";
  p.observe(131'072, first);
  // 2 MB acknowledged in 250 ms at a 50 ms RTT wants far more: at most doubling.
  const sendPressureObservation busy = Clean(250ms, 2'000'001, 2'000'000);
  // 2,000,000 bytes in 250 ms are 8,000,000 per second, or 400,000 within a 50 ms round trip; the
  // answer is capped at twice the current 131,072.
  EXPECT_EQ(p.sendDemand(50ms, busy), 262'144);
  sendPressureObservation notFull = busy;
  // With 11,000 bytes free the buffer is not what holds the flow back, so the same acknowledged
  // rate asks for no growth. The other counters drop by the same amount to stay consistent.
  notFull.queue.SndBufUsedBytes -= 10'000;
  notFull.queue.SndNxt -= 10'000;
  notFull.queue.UnackedSequenceBytes -= 10'000;
  notFull.queue.UnackedPayloadBytes -= 10'000;
  EXPECT_EQ(p.sendDemand(50ms, notFull), 131'072);
  // The controller's own proposal pending: the demand stays.
  driver d;
  d.Step(0ms, 0, 131'072);
  d.Step(250ms, 10'000, 131'072);
  d.Step(250ms, 10'000, 131'072);
  d.Step(250ms, 10'000, 131'072);
  // The driver stands at 750 ms and sequence 30,001, so this is again 2,000,000 bytes in 250 ms,
  // the rate that doubled the demand above.
  EXPECT_EQ(d.p.sendDemand(50ms, Clean(1000ms, 2'030'001, 2'030'000)), 131'072);
}

TEST(SendPressureTransport, Guards) {
  fixedInspector a, b;
  auto usable = [](uint64_t connectionMs) { return testing::UsableTCPSample(40'000, 443, connectionMs); };
  struct Step {
    const char* name;
    const NativeTCPReaderInspector* inspector;
    std::chrono::milliseconds at;
    std::function<void(NativeTCPReaderSnapshot&)> change;
    bool known;
    uint8_t guard;
  };
  const auto none = [](NativeTCPReaderSnapshot&) {};
  // The rows share one transport, so their order matters: the unusable samples come before there
  // is a baseline, and later rows are judged against earlier ones. FastRetrans stays at 1 once
  // raised, since it is a cumulative counter and a fall would make the sample not comparable.
  const Step steps[] = {
      {"no inspector", nullptr, 0ms, none, false, kTransportUnusable},
      {"short TCP information", &a, 0ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.ReturnedBytes = 80; }, false,
       kTransportUnusable},
      {"not established", &a, 0ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.StateRaw = 1; }, false,
       kTransportUnusable},
      {"local port zero", &a, 0ms, [](NativeTCPReaderSnapshot& s) { s.LocalPort = 0; }, false, kTransportUnusable},
      {"first usable", &a, 100ms, none, true, kTransportBaseline},
      {"steady", &a, 200ms, none, true, kTransportSteady},
      {"one more fast retransmission", &a, 300ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.FastRetrans = 1; },
       true, kTransportRetransmitted},
      {"not newer", &a, 300ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.FastRetrans = 1; }, false,
       kTransportNotComparable},
      {"steady again", &a, 400ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.FastRetrans = 1; }, true,
       kTransportSteady},
      {"another inspector", &b, 600ms, [](NativeTCPReaderSnapshot& s) { s.TCPInfo.FastRetrans = 1; }, false,
       kTransportNotComparable},
      {"other port", &b, 700ms,
       [](NativeTCPReaderSnapshot& s) {
         s.TCPInfo.FastRetrans = 1;
         s.LocalPort = 40001;
       },
       false, kTransportNotComparable},
  };
  tcpSendPressureTransport t;
  const uint64_t bytesIn = 1000;
  for (const Step& s : steps) {
    // The connection time follows the step time, so a later step is also a newer sample; two rows
    // at 300 ms therefore produce one that is not newer.
    NativeTCPReaderSnapshot snap = usable(uint64_t(s.at.count()) + 1);
    snap.TCPInfo.BytesIn = bytesIn;
    s.change(snap);
    const sendPressureTransportObservation o = t.observe(s.inspector, kT0 + s.at, 7, snap);
    EXPECT_EQ(o.known, s.known) << s.name;
    EXPECT_EQ(o.guard, s.guard) << s.name;
    // The query count passes through whatever the verdict, including for unusable samples.
    EXPECT_EQ(o.queries, 7u) << s.name;
  }
  // A counter that decreased makes the sample not comparable.
  tcpSendPressureTransport u;
  NativeTCPReaderSnapshot first = usable(10);
  first.TCPInfo.BytesOut = 500;
  u.observe(&a, kT0, 1, first);
  NativeTCPReaderSnapshot second = usable(20);
  second.TCPInfo.BytesOut = 400;
  EXPECT_EQ(u.observe(&a, kT0 + 1ms, 2, second).guard, kTransportNotComparable);
  // An unusable sample forgets the stored one: the next usable one is a baseline.
  EXPECT_EQ(u.observe(&a, kT0 + 2ms, 3, NativeTCPReaderSnapshot{}).guard, kTransportUnusable);
  EXPECT_FALSE(u.haveLast);
  EXPECT_EQ(u.observe(&a, kT0 + 3ms, 4, usable(30)).guard, kTransportBaseline);
}

}  // namespace
}  // namespace velora::packetgateway
