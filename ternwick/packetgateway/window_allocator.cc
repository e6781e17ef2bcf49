/*
 * Reserves base window memory for a fixed number of slots up front, and works out how far one
 * flow's window may grow and how usable bytes are split between candidates.
 */
#include "ternwick/packetgateway/window_allocator.h"

#include <algorithm>
#include <cmath>

namespace velora::packetgateway {

std::unique_ptr<windowAllocator> newWindowAllocator(const std::shared_ptr<Budget>& budget, const Limits& limits) {
  const int64_t slots = std::min(limits.PendingTCP + 8, limits.TCPFlows);
  if (!budget || !budget->Reserve(slots * kBaseSlotBytes)) return nullptr;
  auto a = std::make_unique<windowAllocator>();
  a->budget = budget;
  a->baseBytes = slots * kBaseSlotBytes;
  a->slots = a->freeSlots = slots;
  a->last = std::chrono::steady_clock::now();
  return a;
}

int64_t windowGrowth(int64_t s, uint64_t progress, std::chrono::nanoseconds interval, std::chrono::nanoseconds minRTT,
                     int64_t ceiling) {
  if (progress == 0 || interval.count() <= 0 || s < 1 || s >= ceiling) return s;
  const int64_t doubled = s + std::min(s, ceiling - s);
  // With no round-trip time yet, growth stops at 262,144 but never shrinks s.
  if (minRTT.count() <= 0) return std::max<int64_t>(s, std::min<int64_t>(doubled, 262'144));
  // Four round trips at the measured rate: progress 1,000,000 in 100 ms at 10 ms gives 400,000, so
  // s = 300,000 steps up to 425,984.
  const double want = 4.0 * double(minRTT.count()) * double(progress) / double(interval.count());
  if (double(s) >= want) return s;
  if (want >= double(doubled)) return doubled;
  const int64_t stepped = int64_t(std::ceil(want / 32'768.0)) * 32'768;
  return std::min(stepped, doubled);
}

int64_t windowFairShare(int64_t usable, int64_t candidates) {
  if (candidates <= 1) return usable / 4 * 3;
  return usable / candidates;
}

}  // namespace velora::packetgateway
