/*
 * Answers route questions from a fixed table with one slot per hash value, and calls the query
 * only when the slot holds another interface and address or its second has passed.
 */
#include "desktop/network/gateway/gateway_service_route.h"

#include "desktop/foundation/gateway_rules.h"

namespace velora {

gatewayServiceRoute::gatewayServiceRoute(Query query, Clock clock) : query_(std::move(query)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void gatewayServiceRoute::clear() { cache_.fill(Entry{}); }

bool gatewayServiceRoute::allowed(uint32_t interface_index, const netaddr::IPAddr& address) {
  if (interface_index == 0 || !gatewayServiceUnicast(address)) return false;
  uint64_t h = 1469598103934665603ull ^ interface_index;
  for (uint8_t b : address.Bytes()) h = (h ^ b) * 1099511628211ull;
  Entry& e = cache_[static_cast<size_t>(h ^ (h >> 32)) % kEntries];
  const auto now = clock_();
  if (e.used && e.index == interface_index && e.is4 == address.is4 && e.address == address.bytes && now < e.until) {
    return e.allowed;
  }
  // Refusals are kept like approvals. A colliding address simply overwrites the slot, which costs
  // another query but never gives a wrong answer.
  e = Entry{true, address.is4, interface_index, address.bytes, query_(interface_index, address),
            now + std::chrono::seconds(1)};
  return e.allowed;
}

}  // namespace velora
