// Resource limits of one packet gateway session, the profile numbers, the new-flow token
// bucket and the sizing of the link queue between the user-space stack and the output.
//
// Plain values and pure functions; `flowRate` has no lock of its own (its owner's lock
// guards it).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "internal/runtime/result.h"

namespace velora::packetgateway {

using ResourceProfile = uint8_t;   // 0 standard, 1 = 128 MiB, 2 = 256 MiB
using TCPSendProfile = uint8_t;    // 0 to 4
using CongestionProfile = uint8_t; // 0 stack default, 1 "cubic"

// Sixteen fields; the five durations count nanoseconds. Zero takes the default, and the
// default is also the maximum.
struct Limits {
  int64_t MemoryBytes = 0;
  int64_t ReassemblyBytes = 0;
  int64_t OutputBytes = 0;
  int64_t FlowOutputBytes = 0;
  int64_t TCPFlows = 0;
  int64_t UDPFlows = 0;
  int64_t PendingTCP = 0;
  int64_t FragmentGroups = 0;
  int64_t FragmentPieces = 0;
  int64_t NewFlowsPerSecond = 0;
  int64_t NewFlowBurst = 0;
  int64_t FragmentTTL = 0;
  int64_t UDPIdle = 0;
  int64_t TCPIdle = 0;
  int64_t TCPStall = 0;
  int64_t DialTimeout = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// The defaults (and maxima) as one constant record.
extern const Limits kDefaultLimits;

// Normalizes `l` against the defaults; the first violation is kErrPacketRejected.
Result<Limits> limits(const Limits& l);
// As `limits`, with the memory ceiling of resource profile 1 or 2.
Result<Limits> NormalizeResourceLimits(ResourceProfile p, const Limits& l);

// The memory ceiling of resource profiles 1 and 2 (0 for others).
int64_t memoryLimit(ResourceProfile p);
inline bool validResourceProfile(ResourceProfile p) { return p <= 2; }
inline bool validTCPSendProfile(TCPSendProfile p) { return p <= 4; }

// Token bucket for new flows and ICMP errors. The caller holds its owner's lock.
struct flowRate {
  double tokens = 0;
  std::chrono::steady_clock::time_point last{};

  // Rate and burst come from l.NewFlowsPerSecond and l.NewFlowBurst.
  bool allow(std::chrono::steady_clock::time_point now, const Limits& l);
};

// (packets, reservation bytes) of the link queue for the given profiles and MTU.
std::pair<int64_t, int64_t> linkCapacityWithResources(TCPSendProfile send, ResourceProfile resource,
                                                      uint32_t mtu);

}  // namespace velora::packetgateway
