// The share of the proxy's TCP connection slots one non-loopback address may hold, and
// which of its connections gives way when a new one comes over that share. Shared by the
// platform forms of the TCP loop.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "desktop/dns/dns_proxy_server.h"
#include "desktop/dns/local_addresses.h"

namespace velora {

inline size_t TcpPerAddressCap(const ProxyServerLimits& limits, size_t capacity) {
  return limits.tcpPerAddress != 0 ? limits.tcpPerAddress : std::max<size_t>(1, capacity / 4);
}

// The slot of the oldest open connection from `address` when that address already holds
// `cap` open ones; nothing otherwise. `Connection` has `address` and `deadline` (the
// exchange deadline, so the earliest is the oldest); `isOpen(c)` tells an open one.
template <class Connection, class IsOpen>
std::optional<size_t> OldestOverAddressCap(const std::vector<Connection>& connections, const AddressKey& address,
                                           size_t cap, IsOpen isOpen) {
  size_t held = 0;
  size_t oldest = 0;
  for (size_t slot = 0; slot < connections.size(); ++slot) {
    const Connection& c = connections[slot];
    if (!isOpen(c) || c.address != address) continue;
    if (held++ == 0 || c.deadline < connections[oldest].deadline) oldest = slot;
  }
  if (held < cap) return std::nullopt;
  return oldest;
}

}  // namespace velora
