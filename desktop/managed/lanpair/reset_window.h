// The reset window of a paired gateway stopped while the tunnel stays up: the visitor
// connections were closed with zero linger, and for a short time exactly one TCP reset
// per such connection may still leave through the tunnel, from a pairing endpoint, with
// no payload and no flag but RST (and ACK). Everything else bound for the tunnel is
// dropped by the caller.
//
// Thread model: the packet path calls write, the stop calls wait; one lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr auto kLANPairResetWindow = std::chrono::milliseconds(250);

// An address and port as the reset window compares them.
using LANPairPeer = std::pair<std::string, uint16_t>;

class pairedLANGatewayResets {
 public:
  pairedLANGatewayResets(std::vector<LANPairPeer> endpoints, std::set<LANPairPeer> pending,
                         Clock::duration window = kLANPairResetWindow);

  // Lets the packet out through `write_tunnel` when it is a pending reset: whether it was
  // handled, and the write's error.
  std::pair<bool, Error> write(std::span<const uint8_t> packet,
                               const std::function<Error(std::span<const uint8_t>)>& write_tunnel);
  // Returns once every pending reset has left or the window has closed.
  void wait();
  size_t pending();
  // A connection about to be reset; forget it again when its reset could not be arranged.
  void expect(const LANPairPeer& peer);
  void forget(const LANPairPeer& peer);

 private:
  const std::vector<LANPairPeer> endpoints_;
  const Clock::time_point expires_;
  std::mutex mu_;
  std::condition_variable done_;
  std::set<LANPairPeer> pending_;
};

// The TCP fields the window reads of a raw IPv4 or IPv6 packet.
struct LANPairTcpHeader {
  LANPairPeer source, destination;
  uint8_t flags = 0;
  size_t payload = 0;
};
// Fails for anything but a whole TCP segment right behind the IP header.
bool ParseLANPairTcp(std::span<const uint8_t> packet, LANPairTcpHeader* out);

}  // namespace velora
