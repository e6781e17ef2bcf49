// The detailed diagnostics record of a gateway built with Config.LocalDiagnostics:
// resource peaks, the reason of each refused flow, samples of the stack's TCP endpoints,
// the TCP pumps' writes and the stack's writes into the link queue. The network exit
// fills the members it owns (queue, writer, delivery) before it publishes a sample.
//
// localDiagnostics's lock is a leaf: taken with or without the gateway lock, and no other
// lock is taken under it. Without diagnostics the gateway has no record and every
// recording operation returns at once.
#pragma once

#include <cstdint>
#include <mutex>

#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/packetgateway/fair_queue.h"
#include "ternwick/packetgateway/native_receive_buffer.h"
#include "ternwick/packetgateway/tcp_feed_pacer.h"
#include "ternwick/packetgateway/window_allocator.h"

namespace velora::packetgateway {

struct ResourceDiagnostics {
  int64_t PeakTCPFlows = 0, PeakActiveTCP = 0, PeakRetiredTCP = 0, PeakPendingTCP = 0, PeakUDPFlows = 0;
};

struct AdmissionDiagnostics {
  uint64_t TCPClosing = 0, TCPDuplicate = 0, TCPFlowLimit = 0, TCPPendingLimit = 0, TCPRateLimit = 0, TCPMemory = 0;
  uint64_t UDPFlowLimit = 0, UDPRateLimit = 0, UDPMemory = 0, UDPInputQueueFull = 0, UDPInputMemory = 0,
           UDPOutputMemory = 0;
};

struct WriteDiagnostics {
  uint64_t Calls = 0, Bytes = 0, PartialWrites = 0, ZeroWrites = 0, Errors = 0, TotalNanos = 0, MaxNanos = 0;
};

struct TCPDiagnostics {
  uint64_t ProfileBudgetFallbacks = 0, HeadroomFallbacks = 0;
  uint64_t EndpointLookups = 0, TCPInfoSamples = 0, TCPInfoErrors = 0, PositiveRTTSamples = 0;
  int64_t SendBufferMin = 0, SendBufferMax = 0;
  uint64_t SRTTMinNanos = 0, SRTTMaxNanos = 0, RTOMinNanos = 0, RTOMaxNanos = 0;
  uint32_t CwndMinPackets = 0, CwndMaxPackets = 0;
  WriteDiagnostics InnerWrites, NativeWrites;
  uint64_t SendQueueSamples = 0, SendQueueErrors = 0, TCPStatsSamples = 0;
  int64_t SendQueueObservedMax = 0;
  uint64_t EndpointRetransmitsMax = 0, EndpointTimeoutsMax = 0;
};

struct LinkDiagnostics {
  int64_t CapacityPackets = 0;
  uint64_t WriteCalls = 0, AcceptedPackets = 0, UnacceptedPackets = 0, PartialWrites = 0, QueueFullEvents = 0,
           WriteErrors = 0, OutputRejectedBatches = 0;
  int64_t ObservedPeakPackets = 0;
};

// One node of the classified chain of a writer failure's error.
struct WriterErrorNode {
  uint32_t Class = 0;  // WriterErrorClass
  uint32_t Parent = 0;
  uint64_t Errno = 0;
  bool Timeout = false, HasChildren = false, Multiple = false;
};

// The first write failure of a session writer.
struct WriterFailureDiagnostics {
  bool Present = false, Batched = false;
  uint32_t Stage = 0;  // 1 token ended before the batch, 2 setting the deadline failed, 3 a write failed
  int64_t ElapsedNanos = 0, BatchElapsedNanos = 0, DeadlineBudgetNanos = 0, DeadlineRemainingNanos = 0;
  bool DeadlineExpired = false;
  uint64_t BatchWireBytes = 0, BatchWrittenBytes = 0;
  uint32_t BatchFrames = 0, DataFrames = 0, ControlFrames = 0, CompleteFrames = 0;
  int64_t WriteWantBytes = 0, WriteReturnedBytes = 0;
  bool OriginalWriteError = false, SynthesizedShortWrite = false;
  bool ContextDone = false, ContextCanceled = false, ContextDeadlineExceeded = false;
  bool ErrorCanceled = false, ErrorDeadlineExceeded = false, ErrorClosed = false, ErrorEOF = false,
       ErrorUnexpectedEOF = false, ErrorShortWrite = false, NetworkTimeout = false;
  uint32_t ErrorNodes = 0;
  WriterErrorNode Error0, Error1, Error2, Error3;
  bool ErrorChainTruncated = false;
};

struct WriterDiagnostics {
  uint64_t Frames = 0, DataFrames = 0, ControlFrames = 0, FailedFrames = 0, FrameTotalNanos = 0, FrameMaxNanos = 0;
  WriteDiagnostics Writes;
  WriterFailureDiagnostics FirstFailure;
};

struct DeliveryDiagnostics {
  uint64_t Queued = 0, Delivered = 0, Dropped = 0, Errors = 0, StopTimeouts = 0;
  bool FinalDelivered = false;
};

struct LocalDiagnostics {
  bool Enabled = false;
  ResourceDiagnostics Resources;
  AdmissionDiagnostics Admission;
  TCPDiagnostics TCP;
  LinkDiagnostics Link;
  QueueDiagnostics Queue;
  WriterDiagnostics Writer;
  DeliveryDiagnostics Delivery;
  WindowSnapshot Windows;
  TCPFeedPacerSnapshot FeedPacing;
  NativeReceiveBufferSnapshot NativeReceive;
};

// Adds one write to a write record: its bytes, a partial or zero write, an error, and
// its duration to the total and the maximum.
void addWrite(WriteDiagnostics& w, int64_t written, int64_t asked, int64_t nanos, bool failed);

// What sampleEndpoint reads of one endpoint (without any lock).
struct endpointSample {
  int64_t sendBuffer = 0, sendQueue = 0;
  bool sendQueueKnown = false, statsKnown = false, infoKnown = false;
  netstack::TCPStats stats;
  netstack::TCPInfo info;
};
endpointSample readEndpointSample(netstack::Endpoint& ep);

class localDiagnostics {
 public:
  explicit localDiagnostics(int64_t linkCapacity) {
    value_.Enabled = true;
    value_.Link.CapacityPackets = linkCapacity;
  }

  LocalDiagnostics snapshot() const;
  // A pump's write: into the stack's endpoint (`inner`) or to the native socket.
  void recordWrite(bool inner, int64_t written, int64_t asked, std::chrono::nanoseconds took, bool failed);
  // A refused flow: `field` names the counter of its reason.
  void recordAdmission(uint64_t AdmissionDiagnostics::*field);
  // The current flow counts (taken under the gateway lock).
  void recordResourcePeaks(int64_t total, int64_t retired, int64_t pending, int64_t udp);
  void recordEndpoint(const endpointSample& s);
  // One write of the stack into the link queue: `asked` packets offered, `accepted` taken,
  // `failed` an error, `queued` the queue's length afterwards.
  void recordLinkWrite(int64_t asked, int64_t accepted, bool failed, int64_t queued);
  void recordOutputRejected();
  void recordProfileFallback(bool headroom);

 private:
  mutable std::mutex mu_;
  LocalDiagnostics value_;
};

}  // namespace velora::packetgateway
