// Services of neighbouring subsystems that the client calls during a connection:
// statistics, per-connection network set-up and restore, recovery baseline, managed
// session, LAN gateway, DNS proxy, reconnect readiness and write-error handling.
//
// Each is a small interface; `TunnelHooks::Inert()` gives implementations that do
// nothing (each says so in its comment) until the real subsystems are wired in. All
// methods may be called from any of the client's tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "desktop/tunnel/ppp_link.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

class SendStats;
class ReceiveStats;

// Traffic statistics and the performance monitor.
class TunnelStatistics {
 public:
  virtual ~TunnelStatistics() = default;
  virtual void UpdateReceiveStats(size_t packet_length) = 0;
  virtual void UpdateSendStats(size_t packet_length) = 0;
  // `packets` packets of `bytes` bytes in all, received or sent together.
  virtual void UpdateReceiveStatsBatch(size_t packets, uint64_t bytes) = 0;
  virtual void UpdateSendStatsBatch(size_t packets, uint64_t bytes) = 0;
  virtual void CountDroppedPacket() = 0;
  virtual void StartPerformanceMonitor() = 0;
  virtual void StopPerformanceMonitor() = 0;
  // The send and receive records the byte counters are read from; none when this
  // statistics keeps no records.
  virtual const SendStats* sendStats() const { return nullptr; }
  virtual const ReceiveStats* receiveStats() const { return nullptr; }
};

// Routes, adapter and DNS of one connection (the network manager side of a session).
class TunnelNetwork {
 public:
  virtual ~TunnelNetwork() = default;
  // Remembers the server address the connection was made to.
  virtual void SetResolvedServerIp(const std::string& ip) = 0;
  // Configures adapter, routes and DNS once PPP is up.
  virtual Error SetupNetworkConfiguration(PppLink& ppp) = 0;
  virtual Error RestoreNetworkAfterSetupFailure(const Error& cause) = 0;
  // The network part of a teardown (adapter, relay, routes, DNS restore).
  virtual Error RestoreNetworkAfterDisconnect() = 0;
  // Whether anything is left for a teardown to undo (adapter, relay, configured network,
  // route monitor, DNS proxy).
  virtual bool HoldsSessionState() { return false; }
  // The first part of a teardown: stops the DNS proxy and the route monitor.
  virtual Error StopSessionServices() { return Error(); }
  // Puts the physical default route back when no reconnect will follow.
  virtual void ForceRestoreDefaultRoute() = 0;
  // The physical network has an active interface with a usable gateway.
  virtual bool PhysicalNetworkUsable() = 0;
};

// The recovery baseline of the physical network.
class RecoveryBaseline {
 public:
  virtual ~RecoveryBaseline() = default;
  virtual Error Capture() = 0;
  virtual Error Clear() = 0;
  // Repairs what earlier sessions left behind (owned routes, DNS, IPv6 guard state).
  // Inert unless overridden: nothing is recorded, so nothing is repaired.
  virtual Error RepairResidualNetworkState() { return Error(); }
};

// What the network set-up hands the managed services of a connection: the configured
// adapter, its IPv6 address ("" when none) and the check that the set-up is still current
// (its error is "connection is closing").
struct AdvancedNetworkStart {
  std::string adapter_name;
  std::string adapter_ipv6;
  std::function<Error()> setup_current;
};

// Managed device mode services of a connection.
class ManagedSessionHooks {
 public:
  virtual ~ManagedSessionHooks() = default;
  // Whether the connection is managed: its adapter then carries only the routes the
  // managed services install, in place of the ordinary route and DNS set-up.
  virtual bool ManagesNetwork() { return false; }
  // Starts the managed services on the configured adapter (the set-up lock held).
  virtual Error StartAdvancedNetwork(PppLink& ppp, const AdvancedNetworkStart& start) {
    (void)ppp, (void)start;
    return Error();
  }
  virtual Error PrepareAdvancedManagers() = 0;
  virtual Error StopAdvancedNetwork() = 0;
  virtual bool HasAdvancedCleanup() = 0;
  // Whether this connection is the managed full tunnel that waits for a route grant.
  virtual bool WaitsForFullTunnelGrant() = 0;
  virtual Error WaitAdvancedFullTunnelReady(PppLink& ppp) = 0;
};

// The LAN gateway's packet hooks.
class GatewayHooks {
 public:
  virtual ~GatewayHooks() = default;
  // Whether a received IP packet may be delivered.
  virtual bool AllowsPacket(std::span<const uint8_t> ip_packet) = 0;
  // Filters an outgoing reply; runs `write` when the packet may go. (written, error).
  virtual std::pair<bool, Error> WriteServiceReply(std::span<const uint8_t> ip_packet,
                                                   const std::function<Error()>& write,
                                                   const std::function<bool()>& current) = 0;
  // Whether the tunnel carries only admitted service flows: every received packet goes
  // through WriteServicePacket and every sent one through WriteServiceReply.
  virtual bool ServiceMode() { return false; }
  // Service modes, received packets: runs `write` for an admitted packet and returns its
  // error; a dropped packet gives none. `current` says whether the packet's connection
  // session is still the current one.
  virtual Error WriteServicePacket(std::span<const uint8_t> ip_packet, const std::function<Error()>& write,
                                   const std::function<bool()>& current) {
    (void)ip_packet, (void)write, (void)current;
    return Error();
  }
};

// The DNS proxy of the connection.
class DnsHooks {
 public:
  virtual ~DnsHooks() = default;
  virtual void LoadRemotePoliciesAfterHealthCheck() = 0;
};

// What the reconnect worker's gateway wait asks of the physical network.
struct PhysicalGateway {
  std::string gateway;
  std::string interface;  // empty when not known
};
class ReconnectReadiness {
 public:
  virtual ~ReconnectReadiness() = default;
  // False when no network manager stands behind the hook: the gateway wait passes at once.
  virtual bool Available() = 0;
  // The physical default gateway; an error when there is none.
  virtual Result<PhysicalGateway> PhysicalDefaultGateway() = 0;
  // Some interface that is up, not a loopback and not a tunnel has a usable IPv4 address.
  virtual bool HasActiveNetworkInterface() = 0;
};

// Classification of write errors and route recovery.
class WriteErrorHooks {
 public:
  virtual ~WriteErrorHooks() = default;
  virtual void HandleNetworkWriteError(const Error& err) = 0;
  // Runs for the connection whose `session` context is given; nothing is done once that
  // context has ended (the connection was torn down or replaced).
  virtual void AttemptRouteRecovery(const std::string& reason, const Ctx& session) = 0;
};

struct TunnelHooks {
  std::shared_ptr<TunnelStatistics> statistics;
  std::shared_ptr<TunnelNetwork> network;
  std::shared_ptr<RecoveryBaseline> recovery;
  std::shared_ptr<ManagedSessionHooks> managed;
  std::shared_ptr<GatewayHooks> gateway;  // none when no gateway is configured
  std::shared_ptr<DnsHooks> dns;
  std::shared_ptr<ReconnectReadiness> readiness;
  std::shared_ptr<WriteErrorHooks> write_errors;

  // Every hook inert; `gateway` none.
  static TunnelHooks Inert();
};

}  // namespace velora
