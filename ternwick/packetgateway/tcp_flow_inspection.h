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

namespace velora::packetgateway {

inline constexpr size_t kInspectedTCPFlows = 8;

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
  netstack::SendQueueSnapshot SenderQueue;
  bool SenderQueueKnown = false;
  bool NativeSocketAttached = false;  // the hook below ran for the flow's native connection
  int64_t NativeReceiveReservedBytes = 0;
  int64_t QueryDurationNanos = 0;
};

// Reads the native connection of one flow into its record; run without any gateway lock.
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
