// The window allocator of a gateway with a resource profile: a pool of pre-charged base
// reservations for new TCP flows, the growth rule that sizes each busy flow's buffers
// toward four times its bandwidth-delay product, and the counters the snapshot reports.
//
// The allocator's fields are guarded by the gateway lock; the rule is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ternwick/packetgateway/budget.h"
#include "ternwick/packetgateway/limits.h"
#include "ternwick/packetgateway/tcp_send_pressure.h"

namespace velora::packetgateway {

inline constexpr int64_t kMaxSendBufferBytes = 33'554'432;
inline constexpr int64_t kMaxReceiveBufferBytes = 50'331'648;
inline constexpr int64_t kBaseSlotBytes = 524'288;
inline constexpr auto kWindowTuneInterval = std::chrono::milliseconds(250);

struct WindowSnapshot {
  bool Enabled = false;
  bool SendPressureProbeEnabled = false;
  uint32_t SendGrowthPolicy = 0;  // 1 growth by copy rate, 2 send pressure
  uint64_t SendPressureTransportQueries = 0;
  int64_t MaximumBytes = 0;
  int64_t SendBufferMin = 0, SendBufferMax = 0, ReceiveBufferMin = 0, ReceiveBufferMax = 0;
  int64_t MaximumSendBytes = 0, MaximumReceiveBytes = 0;
  int64_t ColdReservedBytes = 0, ColdSlots = 0, FreeColdSlots = 0;
  int64_t UnknownBufferFlows = 0, UnknownRTTFlows = 0;
  int64_t MinRTTMinNanos = 0, MinRTTMaxNanos = 0;
  uint64_t SendGrowths = 0, ReceiveGrowths = 0;
  uint64_t BudgetDenied = 0, FairShareDenied = 0, ConfigurationErrors = 0;
  uint64_t SendPressureProposals = 0, SendPressureGrowths = 0, SendPressureNoGain = 0, SendPressureInconclusive = 0;
  uint64_t AdvertisementClamps = 0, AdvertisementUnknownDrops = 0, AdvertisementHandshakeDrops = 0,
           AdvertisementInvalidDrops = 0, PendingSYNDrops = 0;
};

// The last tuning decision of one flow (kept only with local diagnostics).
struct TCPWindowDecision {
  int64_t ElapsedNanos = 0, IntervalNanos = 0;
  uint64_t SentCopyDelta = 0, ReceivedCopyDelta = 0;
  int64_t RequestedSendBytes = 0, RequestedReceiveBytes = 0;
  uint8_t Outcome = 0;  // 0 never, 1 no change, 2 fair share, 3 budget, 4 applied, 5 applied with other sizes
  TCPSendPressureDecision SendPressure;
};

struct windowAllocator {
  std::shared_ptr<Budget> budget;
  int64_t baseBytes = 0;  // the pooled slots charged to the budget; 0 once closed
  int64_t slots = 0, freeSlots = 0;
  uint64_t ordinal = 0, cursor = 0;
  std::chrono::steady_clock::time_point last;
  WindowSnapshot stats;
  std::unique_ptr<tcpSendPressureTransport> pressureTransport;  // with the send-pressure probe
};

// Charges min(PendingTCP + 8, TCPFlows) base slots to the budget; null when it cannot.
std::unique_ptr<windowAllocator> newWindowAllocator(const std::shared_ptr<Budget>& budget, const Limits& limits);

// The size a buffer of size s grows to after moving `progress` bytes in `interval`, with
// the flow's smallest RTT (zero when unknown) and the ceiling: toward four times the
// bandwidth-delay product in 32 KiB steps, at most doubling, never shrinking.
int64_t windowGrowth(int64_t s, uint64_t progress, std::chrono::nanoseconds interval, std::chrono::nanoseconds minRTT,
                     int64_t ceiling);

// Each candidate's share of what the session can spend on tuned buffers (`usable`):
// three quarters for a single flow, else an equal part.
int64_t windowFairShare(int64_t usable, int64_t candidates);

}  // namespace velora::packetgateway
