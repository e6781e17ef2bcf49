// The flow policy of the service modes: only granted services (address, protocol,
// port), only as flows a VPN peer opens, replies only inside such a flow.
//
// The flow table is fixed at 4,096 flows in a table allocated once at construction
// (open addressing), so no packet allocates. Flows live 30 s (UDP, TCP before the
// handshake completes, TCP closed from both sides) or 900 s (established TCP) after
// their last packet. Expired flows go on lookup and, when the table is full, in one
// sweep at most once a second, so a flood of new flows costs at most one sweep a
// second and never displaces a live flow.
//
// Thread-safe: every call takes the policy's mutex (the gateway manager's lock is
// taken before it). The grants are fixed at construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_packet_checks.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kGatewayMaxFlows = 4096;
inline constexpr std::chrono::seconds kGatewayShortFlowLife{30};
inline constexpr std::chrono::seconds kGatewayEstablishedFlowLife{900};
inline constexpr std::chrono::seconds kGatewaySweepInterval{1};

class gatewayServicePolicy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The grants' errors (count, each grant numbered) as gatewayServiceEndpoints gives
  // them. `clock` defaults to the steady clock.
  static Result<std::unique_ptr<gatewayServicePolicy>> Create(const std::vector<GatewayServiceGrant>& grants,
                                                              Clock clock = nullptr);

  // A packet from a VPN peer to a granted service: admitted when it opens a flow (UDP,
  // SYN) or belongs to one.
  bool allowInbound(std::span<const uint8_t> packet);
  // A packet of a granted service back to a peer: admitted only inside a flow.
  bool allowReturn(std::span<const uint8_t> packet);
  // Forgets the flow of an inbound packet (its delivery failed; a retry starts afresh).
  void discardInbound(std::span<const uint8_t> packet);

  size_t flowCount();
  // Whether `address` is one of the granted services' addresses.
  bool grantsAddress(const netaddr::IPAddr& address) const;

  struct FlowKey {
    std::array<uint8_t, 16> client{};
    std::array<uint8_t, 16> service{};
    uint16_t client_port = 0;
    uint16_t service_port = 0;
    uint8_t protocol = 0;
    bool is4 = false;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  struct Flow {
    std::chrono::steady_clock::time_point expires;
    uint32_t client_syn = 0;
    bool tcp_established = false;
    bool client_fin = false;
    bool service_fin = false;
  };

  ~gatewayServicePolicy();

 private:
  class FlowTable;
  gatewayServicePolicy(std::vector<GatewayServiceEndpoint> grants, Clock clock);

  bool Granted(const netaddr::IPAddr& address, uint16_t port, uint8_t protocol) const;
  bool admitFlow(bool reply, const FlowKey& key, const gatewayServicePacket& packet);
  bool hasFlowCapacityLocked(std::chrono::steady_clock::time_point now);

  const std::vector<GatewayServiceEndpoint> grants_;
  const Clock clock_;
  std::mutex mutex_;
  std::unique_ptr<FlowTable> flows_;  // guarded by mutex_
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace velora
