// The packet gateway of one exit session.
//
// The session hands every raw IP packet of its remote client to Inject. The gateway
// checks it, answers what it does not relay with ICMP errors, reassembles fragments,
// applies the target policy, terminates TCP in a user-space stack and relays every TCP
// connection and UDP conversation over native sockets opened by Config.DialContext.
// Packets for the client leave through Config.Output (or the emit function), one flow's
// batch at a time; the session queues them in a FairQueue.
//
// Threads: Inject from the session's input thread; Snapshot and Close from the session
// handler. Close waits for every gateway thread and releases every reservation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/packetgateway/config.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/local_diagnostics.h"
#include "ternwick/packetgateway/native_receive_buffer.h"
#include "ternwick/packetgateway/tcp_feed_pacer.h"
#include "ternwick/packetgateway/window_allocator.h"

namespace velora::packetgateway {

// The diagnostics records are left out of the JSON form.
struct Snapshot {
  int64_t KernelTCPReceiveMin = 0, KernelTCPReceiveMax = 0, KernelTCPSendMin = 0, KernelTCPSendMax = 0;
  int64_t KernelConfiguredBytes = 0, PeakKernelConfiguredBytes = 0;
  uint64_t KernelUnknownSockets = 0;
  uint64_t TCPPMTUFallbacks = 0;
  int64_t OutputBytes = 0, PeakOutputBytes = 0, OutputPackets = 0;
  uint64_t OutputDroppedDatagrams = 0, OutputDroppedPackets = 0;
  int64_t TCPFlows = 0, UDPFlows = 0, PendingTCP = 0, RetiredTCP = 0;
  int64_t MemoryBytes = 0, PeakMemoryBytes = 0;
  int64_t FragmentGroups = 0, FragmentBytes = 0, PeakFragmentBytes = 0;
  int64_t KernelReceiveMin = 0, KernelReceiveMax = 0, KernelSendMin = 0, KernelSendMax = 0;
  uint64_t InvalidPackets = 0, DeniedTargets = 0, QuotaDrops = 0, UDPTruncated = 0, UDPQueueDrops = 0;
  uint64_t FragmentDrops = 0, FragmentExpired = 0;
  uint64_t ICMPSent = 0, ICMPRejected = 0;
  // Records left out of the JSON form.
  TCPFeedPacerSnapshot FeedPacing;
  WindowSnapshot Windows;
  NativeReceiveBufferSnapshot NativeReceive;
  // With Config.LocalDiagnostics; all zero without.
  packetgateway::LocalDiagnostics LocalDiagnostics;

  // One JSON object with every field above under its own name.
  std::string ToJSON() const;
};

// The packets of a batch that the gateway took, and their bytes.
struct InjectTally {
  int64_t packets = 0, bytes = 0;
  void add(size_t n) {
    packets++;
    bytes += static_cast<int64_t>(n);
  }
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // nil for a packet relayed, answered, held or dropped without a count;
  // kErrGatewayClosed once closed; kErrPacketRejected for a refused packet.
  virtual Error Inject(std::span<const uint8_t> packet) = 0;
  // Several packets that arrived together, each checked and counted as by Inject; the
  // ones relayed reach the stack as one batch (one hand-off, one wake-up). Stops at the
  // first error other than kErrPacketRejected and returns it; nil otherwise. `accepted`,
  // when given, gains each packet taken without an error (what Inject answers with nil).
  virtual Error InjectBatch(std::span<const std::span<const uint8_t>> packets, InjectTally* accepted = nullptr) {
    for (std::span<const uint8_t> p : packets) {
      Error e = Inject(p);
      if (!e && accepted) accepted->add(p.size());
      if (e && !e.Is(kErrPacketRejected)) return e;
    }
    return Error();
  }
  // Always succeeds; idempotent.
  virtual Error Close() = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual packetgateway::Snapshot Snapshot() = 0;
};

using Factory = std::function<Result<std::shared_ptr<Gateway>>(const Ctx&, Config, EmitFunc)>;

// The default factory.
Result<std::shared_ptr<Gateway>> New(const Ctx& ctx, Config config, EmitFunc emit);

}  // namespace velora::packetgateway
