// SourceFilter: which senders the local DNS proxy answers. Loopback senders and the
// machine's own addresses are answered; anyone else (another host on the network, another
// namespace across a link) is not, so the proxy is never an open resolver even when it
// listens on a non-loopback address.
//
// The machine's addresses are re-read at most once a second, and only when a sender is
// not already known, so loopback traffic never pays for a re-read. Not thread-safe: each
// serving loop owns one filter.
#pragma once

#include <functional>
#include <vector>

#include "desktop/dns/local_addresses.h"
#include "internal/runtime/context.h"

namespace velora {

class SourceFilter {
 public:
  using AddressReader = std::function<std::vector<AddressKey>()>;
  using NowFn = std::function<Clock::time_point()>;

  // Defaults: the system's addresses and clock.
  explicit SourceFilter(AddressReader reader = nullptr, NowFn now = nullptr);

  // `key` is the sender's address (IPv4 in its mapped form). The machine's own non-loopback
  // addresses count only when `fromLoopback`: the datagram came in over the loopback
  // device, since anyone on a link can write one of them as the source of a datagram.
  bool Allowed(const AddressKey& key, bool fromLoopback = true);

 private:
  bool known(const AddressKey& key) const;

  AddressReader reader_;
  NowFn now_;
  std::vector<AddressKey> addresses_;  // sorted
  Clock::time_point lastRead_{};
  bool read_ = false;
};

}  // namespace velora
