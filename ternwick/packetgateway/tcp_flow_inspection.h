// Inspection of a gateway's busiest recent TCP flows, for local diagnostics: the eight
// newest flows with their stack endpoint's buffers, send queue, TCP information and the
// pumps' copy counters.
//
// The native side of a flow is read through a hook the network exit installs (its reader
// of the kernel's TCP information), so the gateway needs no platform code for it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/packetgateway/native_conn.h"
#include "ternwick/packetgateway/native_tcp_reader.h"
#include "ternwick/packetgateway/tcp_pmtu_decision.h"
#include "ternwick/packetgateway/tcp_pump_diagnostics.h"
#include "ternwick/packetgateway/window_allocator.h"

namespace velora::packetgateway {

inline constexpr size_t kInspectedTCPFlows = 8;

// Why the native-to-client pump is waiting.
enum TCPWaitReason : uint8_t {
  kWaitUnclassified = 0,
  kWaitBetweenCalls = 1,
  kWaitNativeData = 2,
  kWaitReadWithBytesAvailable = 3,
  kWaitPacing = 4,
  kWaitCongestionRecovery = 5,
  kWaitClientWindow = 6,
  kWaitCongestionWindow = 7,
  kWaitUnsentQueued = 8,
  kWaitSendBufferFull = 9,
  kWaitWriting = 10,
  kWaitCompleted = 11,
};

struct TCPWaitDiagnostics {
  uint8_t Reason = kWaitUnclassified;
  bool Fresh = false, PumpStable = false, DeltaKnown = false;
  int64_t QueryDurationNanos = 0, IntervalNanos = 0, PhaseAgeNanos = 0;
  uint64_t ACKDelta = 0, NativeBytesInDelta = 0, ReadBytesDelta = 0;
  bool NativeWindowKnown = false;
  uint32_t PreviousNativeWindow = 0, CurrentNativeWindow = 0;
  bool NativeWindowReopened = false;
  uint64_t NativeZeroWindowSamples = 0, NativeWindowReopens = 0, NativeArrivalWithoutReadSamples = 0;
  bool NativeWireWindowKnown = false;
};

struct TCPFlowDiagnostics {
  uint64_t Ordinal = 0;
  int64_t ElapsedNanos = 0;
  uint16_t ClientPort = 0, TargetPort = 0;
  uint32_t PeerMTU = 0;
  bool ProxyDone = false, Retired = false, SequenceKnown = false;
  uint32_t SentSequenceHigh = 0, AcknowledgedSequence = 0;
  int64_t SendBufferBytes = 0, ReceiveBufferBytes = 0, SendQueueBytes = 0;
  bool SendQueueKnown = false, TCPInfoKnown = false, StatsKnown = false;
  uint64_t SentCopyBytes = 0, ReceivedCopyBytes = 0;
  int64_t InitialRTTNanos = 0, MinimumRTTNanos = 0;
  int64_t SRTTNanos = 0, RTTVarNanos = 0, RTONanos = 0;
  uint32_t State = 0, CongestionState = 0, CongestionWindowPackets = 0, SlowStartThresholdPackets = 0;
  uint64_t Retransmits = 0, Timeouts = 0;
  TCPWindowDecision LastWindowDecision;
  TCPPumpDiagnostics Pumps;
  netstack::SendQueueSnapshot SenderQueue;
  bool SenderQueueKnown = false;
  bool NativeSocketAttached = false;  // the flow's native connection offers its reader
  NativeTCPReaderSnapshot NativeSocket;
  int64_t NativeReceiveReservedBytes = 0;
  TCPWaitDiagnostics Wait;
  TCPPMTUDecision PMTU;
  int64_t QueryDurationNanos = 0;
};

// A flow's history between inspections: the last usable record and the native
// receive window's counters (tcp_wait_history.cc).
class tcpWaitHistory {
 public:
  // Classifies the wait of record `c`, whose queries took `query`; `pumps` is the pumps'
  // snapshot taken after the queries.
  TCPWaitDiagnostics observe(std::chrono::nanoseconds query, const TCPFlowDiagnostics& c,
                             const TCPPumpDiagnostics& pumps);

 private:
  bool have_ = false;
  TCPFlowDiagnostics last_;
  uint64_t zero_ = 0, reopens_ = 0, arrivalWithoutRead_ = 0;
};

// Reads more of a flow's native connection into its record, after its own reader (when
// it offers one) filled NativeSocket; run without any gateway lock.
using NativeTCPInspectHook = std::function<void(NativeConn& native, TCPFlowDiagnostics& out)>;

class TCPFlowInspector {
 public:
  virtual ~TCPFlowInspector() = default;
  // Empty without local diagnostics or without a resource profile; else at most eight
  // live flows, those admitted last, in admission order.
  virtual std::vector<TCPFlowDiagnostics> InspectTCPFlows() = 0;
  virtual void SetNativeTCPInspectHook(NativeTCPInspectHook hook) = 0;
};

}  // namespace velora::packetgateway
