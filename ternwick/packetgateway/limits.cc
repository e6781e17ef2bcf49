/*
 * Turns requested limits into usable ones, meters new flows and sizes the link queue. One table of
 * defaults both replaces zeros and caps the other values; a value out of range is refused, not
 * clamped. NormalizeResourceLimits sends a request through limits, but for a nonzero profile it
 * judges memory itself. flowRate::allow and linkCapacityWithResources stand apart and expect
 * values that are already checked.
 */
#include "ternwick/packetgateway/limits.h"

#include <algorithm>

#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;

// The fields in record order, so normalization walks them uniformly.
constexpr int64_t Limits::* kCountFields[] = {
    &Limits::MemoryBytes,    &Limits::ReassemblyBytes, &Limits::OutputBytes,
    &Limits::FlowOutputBytes, &Limits::TCPFlows,       &Limits::UDPFlows,
    &Limits::PendingTCP,     &Limits::FragmentGroups,  &Limits::FragmentPieces,
    &Limits::NewFlowsPerSecond, &Limits::NewFlowBurst};
// Kept apart from the counts because the lower bound is one millisecond instead of 1. A field in
// neither table would pass through limits unchecked.
constexpr int64_t Limits::* kDurationFields[] = {&Limits::FragmentTTL, &Limits::UDPIdle,
                                                 &Limits::TCPIdle, &Limits::TCPStall,
                                                 &Limits::DialTimeout};

}  // namespace

// Raising a value here raises the default and the accepted maximum together.
const Limits kDefaultLimits = {
    .MemoryBytes = 16 << 20,
    .ReassemblyBytes = 4 << 20,
    .OutputBytes = 2 << 20,
    .FlowOutputBytes = 256 << 10,
    .TCPFlows = 256,
    .UDPFlows = 256,
    .PendingTCP = 16,
    .FragmentGroups = 256,
    .FragmentPieces = 256,
    .NewFlowsPerSecond = 64,
    .NewFlowBurst = 32,
    .FragmentTTL = 30 * kSecond,
    .UDPIdle = 60 * kSecond,
    .TCPIdle = 30 * 60 * kSecond,
    .TCPStall = 120 * kSecond,
    .DialTimeout = 10 * kSecond,
};

Result<Limits> limits(const Limits& l) {
  Limits out = l;
  for (auto field : kCountFields) {
    int64_t& v = out.*field;
    // Zero is replaced before the range check, so it passes, while a negative value fails it.
    if (v == 0) v = kDefaultLimits.*field;
    if (v < 1 || v > kDefaultLimits.*field) return kErrPacketRejected;
  }
  for (auto field : kDurationFields) {
    int64_t& v = out.*field;
    if (v == 0) v = kDefaultLimits.*field;
    if (v < kMillisecond || v > kDefaultLimits.*field) return kErrPacketRejected;
  }
  return out;
}

int64_t memoryLimit(ResourceProfile p) {
  switch (p) {
    case 1: return 134'217'728;
    case 2: return 268'435'456;
    default: return 0;
  }
}

Result<Limits> NormalizeResourceLimits(ResourceProfile p, const Limits& l) {
  if (!validResourceProfile(p)) return kErrPacketRejected;
  if (p == 0) return limits(l);
  int64_t ceiling = memoryLimit(p);
  // Zero means the profile's whole ceiling, not the 16 MiB default.
  int64_t memory = l.MemoryBytes == 0 ? ceiling : l.MemoryBytes;
  if (memory < 1 || memory > ceiling) return kErrPacketRejected;
  Limits rest = l;
  rest.MemoryBytes = 0;  // checked above against the profile's ceiling instead
  Result<Limits> out = limits(rest);
  if (!out.ok()) return out;
  // Overwrites the 16 MiB that limits filled in for the zero.
  out->MemoryBytes = memory;
  return out;
}

// Refills by elapsed time up to the burst, then spends one token; at 64 flows per second a token
// returns every 1/64 s. Times must not run backwards, since a negative interval would take tokens
// away.
bool flowRate::allow(std::chrono::steady_clock::time_point now, const Limits& l) {
  double burst = static_cast<double>(l.NewFlowBurst);
  if (last == std::chrono::steady_clock::time_point{}) {
    tokens = burst;
  } else {
    double elapsed = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + elapsed * static_cast<double>(l.NewFlowsPerSecond));
  }
  // Moves on a refusal too; the fraction earned so far is already in tokens.
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

std::pair<int64_t, int64_t> linkCapacityWithResources(TCPSendProfile send, ResourceProfile resource,
                                                      uint32_t mtu) {
  const int64_t per_packet = int64_t{mtu} + 512;
  if (resource != 0) return {1024, 960 * per_packet};
  if (send == 0) return {64, 0};
  int64_t packets = 1024;
  if (send == 4) {
    // At least 1, so a tiny MTU cannot make the divisor zero or negative.
    int64_t c = std::max<int64_t>(int64_t{mtu} - 60, 1);
    int64_t n = (1'048'576 + c - 1) / c;
    // Rounds up to a multiple of 64: MTU 576 gives c = 516, n = 2033, then 2048 packets.
    n = (n + 63) / 64 * 64;
    packets = std::max<int64_t>(n, 1024);
  }
  // The reservation leaves out 64 packets, as does the fixed 960 of 1024 above.
  return {packets, (packets - 64) * per_packet};
}

}  // namespace velora::packetgateway
