// The send-pressure probe: a cautious controller that grows a TCP flow's send buffer in
// 32 KiB steps while the pump is blocked on a full buffer that the network could drain,
// and keeps a growth only when the acknowledgement rate strictly improved after it.
//
// It reads two things each tuning pass: the flow's endpoint (send queue, TCP information,
// retransmission counters) and, once per pass, the exit session's outer TCP connection
// (through its native inspector), whose retransmissions disqualify an interval.
//
// Everything here is plain data and pure rules; the tuner (window_tuning.cc) queries
// without the gateway lock and changes these records under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::packetgateway {

inline constexpr int64_t kSendPressureStepBytes = 32'768;
inline constexpr int64_t kSendPressureCeilingBytes = 33'554'432;
inline constexpr uint8_t kSendPressureMaxGrowths = 8;
inline constexpr uint8_t kSendPressureMaxResumptions = 2;
inline constexpr auto kSendPressureStale = std::chrono::milliseconds(250);

// Guards of the outer-connection sample.
enum : uint8_t {
  kTransportUnusable = 0,
  kTransportBaseline = 1,
  kTransportSteady = 2,
  kTransportRetransmitted = 3,
  kTransportNotComparable = 4,
};

// Phases of the controller.
enum : uint8_t {
  kPressureIdle = 0,
  kPressureQualifying = 1,
  kPressureProposed = 2,
  kPressureEvaluating = 3,
  kPressureNoGain = 4,
  kPressureLimit = 5,
  kPressureCooling = 6,
};

// Why the controller did what it did last.
enum : uint8_t {
  kPressureQualified = 0,
  kPressureUnknown = 1,
  kPressureNotEstablished = 2,
  kPressureInconsistent = 3,
  kPressureCongestion = 4,
  kPressureNoACKProgress = 5,
  kPressureNoWritePressure = 6,
  kPressureUnsentQueued = 7,
  kPressureNoRoom = 8,
  kPressureNotFull = 9,
  kPressureBadInterval = 10,
  kPressureSizeChanged = 11,
  kPressureDemandMoved = 12,
  kPressureNoGainReason = 13,
  kPressureInterrupted = 14,
  kPressureLimitReached = 15,
  kPressureFairShare = 16,
  kPressureBudget = 17,
  kPressureNotTaken = 18,
  kPressureFlowChanged = 19,
  kPressureCoolingDown = 20,
};

struct TCPSendPressureDecision {
  bool Enabled = false;
  uint8_t Phase = 0, Reason = 0, InterruptedBy = 0, QualifiedRounds = 0, Accepted = 0, Resumptions = 0;
  int64_t AcceptedExtraBytes = 0;
  uint64_t Proposals = 0, NoGain = 0, Inconclusive = 0;
  uint32_t ACKDelta = 0;
  int64_t PendingWriteBytes = 0, ACKDemandBytes = 0, QualifiedNanos = 0, CooldownNanos = 0;
  uint64_t BaselineACKBytes = 0;
  int64_t BaselineNanos = 0;
  uint64_t BaselineACKBitsPerSecond = 0;
  uint64_t EvaluationACKBytes = 0;
  int64_t EvaluationNanos = 0;
  uint64_t EvaluationACKBitsPerSecond = 0;
  bool TransportKnown = false;
  uint8_t TransportGuard = 0;
  uint64_t TransportQueries = 0, TransportConnectionTimeMs = 0;
  int64_t TransportQueryDurationNanos = 0, EndpointQueryDurationNanos = 0, ObservationAgeNanos = 0;
  uint32_t TransportBytesRetrans = 0, TransportFastRetrans = 0, TransportTimeoutEpisodes = 0;
  uint16_t TransportLocalPort = 0, TransportRemotePort = 0;
};

struct sendPressureTransportObservation {
  bool known = false;
  uint8_t guard = kTransportUnusable;
  uint64_t queries = 0;
  std::chrono::nanoseconds queryDuration{0};
  NativeTCPReaderSnapshot socket;
};

// The outer connection's last usable sample, one per gateway.
struct tcpSendPressureTransport {
  const NativeTCPReaderInspector* owner = nullptr;
  NativeTCPReaderSnapshot last;
  std::chrono::steady_clock::time_point lastAt{};
  bool haveLast = false;

  // Folds one sample of `inspector` (null: none configured) taken at `now`.
  sendPressureTransportObservation observe(const NativeTCPReaderInspector* inspector,
                                           std::chrono::steady_clock::time_point now, uint64_t queries,
                                           const NativeTCPReaderSnapshot& snapshot);
};

// Both absent, or the same inspector.
inline bool sameSendPressureTransport(const NativeTCPReaderInspector* a, const NativeTCPReaderInspector* b) {
  return a == b;
}

// A native TCP sample with established TCP information of the full size, on known ports.
bool usableNativeTCPSample(const NativeTCPReaderSnapshot& s);

struct sendPressureObservation {
  std::chrono::steady_clock::time_point at{};
  netstack::SendQueueSnapshot queue;
  netstack::TCPInfo info;
  bool known = false;
  uint64_t retx = 0, timeouts = 0, copied = 0;
  int64_t pendingBytes = 0;
  std::chrono::nanoseconds queryDuration{0}, observationAge{0};
  int64_t capacity = 0;
  uint32_t mtu = 0;
  sendPressureTransportObservation transport;
};

// The endpoint half of an observation; the tuner fills in the flow's half.
sendPressureObservation querySendPressure(netstack::Endpoint& ep, bool infoOK, std::chrono::steady_clock::time_point now,
                                          uint64_t copied, const netstack::TCPInfo& info);

// The free part of the send buffer is at most one segment.
bool sendBufferFull(const sendPressureObservation& o);
uint8_t sendPressureBasic(const sendPressureObservation& o);
// The reason of the interval between two observations and the bytes acknowledged in it.
std::pair<uint8_t, uint64_t> sendPressureInterval(const sendPressureObservation& previous,
                                                  const sendPressureObservation& current);
// bytes × 8e9 / nanos; the largest value when it does not fit, 0 without time.
uint64_t sendPressureRate(uint64_t bytes, int64_t nanos);

// The controller of one flow.
class tcpSendPressure {
 public:
  explicit tcpSendPressure(const netstack::Endpoint* owner = nullptr) : owner_(owner) { d_.Enabled = true; }

  const netstack::Endpoint* owner() const { return owner_; }
  // The size the acknowledged-byte rate calls for while the buffer stays full.
  int64_t sendDemand(std::chrono::nanoseconds minRTT, const sendPressureObservation& o) const;
  // One observation; gives the proposed send size, or 0.
  int64_t observe(int64_t demand, const sendPressureObservation& o);
  // The tuner applied `applied` bytes.
  void accept(int64_t applied);
  // The tuner did not apply the proposal.
  void reject(uint8_t reason) { resetQualification(reason); }
  void resetQualification(uint8_t reason);

  TCPSendPressureDecision decision() const {
    TCPSendPressureDecision d = d_;
    d.Enabled = true;
    return d;
  }
  void setDemand(int64_t demand) { d_.ACKDemandBytes = demand; }
  int64_t want() const { return want_; }

 private:
  const netstack::Endpoint* owner_;
  sendPressureObservation last_;
  bool haveLast_ = false;
  TCPSendPressureDecision d_;
  uint64_t qualifiedACK_ = 0;
  int64_t want_ = 0;
};

}  // namespace velora::packetgateway
