// The direct-route test of the gateway: whether the system's best route to an address
// leaves through the given LAN interface straight onto the attached subnet (no next
// hop, not the default route, not a loopback or local route). Routed gateways admit
// packets only for such destinations; service gateways check their grants with it.
//
// Linux: one RTM_GETROUTE request (gateway_service_route_linux.cc). Windows:
// GetBestRoute for IPv4, GetBestInterfaceEx and GetBestRoute2 for IPv6, looked up at run
// time; a missing procedure answers false (gateway_service_route_win.cc).
//
// A gatewayServiceRoute belongs to one caller at a time (the gateway manager holds it
// under its lock). Answers are kept for one second per address in a small fixed cache,
// so a packet stream to one host costs one system call a second, not one per packet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/netaddr/ip_address.h"

namespace velora {

// One uncached system query.
bool gatewayServiceRouteAllowed(uint32_t interface_index, const netaddr::IPAddr& address);

class gatewayServiceRoute {
 public:
  using Query = std::function<bool(uint32_t, const netaddr::IPAddr&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit gatewayServiceRoute(Query query = gatewayServiceRouteAllowed, Clock clock = nullptr);

  bool allowed(uint32_t interface_index, const netaddr::IPAddr& address);
  // Forgets every answer (a new start, a changed interface).
  void clear();

 private:
  struct Entry {
    bool used = false;
    bool is4 = false;
    uint32_t index = 0;
    std::array<uint8_t, 16> address{};
    bool allowed = false;
    std::chrono::steady_clock::time_point until{};
  };
  static constexpr size_t kEntries = 256;

  Query query_;
  Clock clock_;
  std::array<Entry, kEntries> cache_{};
};

}  // namespace velora
