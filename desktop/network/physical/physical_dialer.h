// Dialers for connections that must leave through the physical uplink (the SSTP
// transport and its fallback lookups, the exclude-route feed).
//
// Without a pinned adapter a dialer is the ordinary one of the system (system resolver,
// no binding). Pinned, every socket goes through the adapter's socket control, sockets
// of "...4" networks are bound to the uplink's source, and names are looked up with the
// program's stub resolver at the uplink's resolvers (the bootstrap list when it has
// none), each resolver connection pinned the same way with a 3 s connect limit.
// Thread-safe; sockets are the int handles of internal/netio/socket_ops.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "internal/netio/socket_control.h"
#include "desktop/network/physical/physical_profile.h"
#include "internal/netio/dialer.h"
#include "internal/runtime/result.h"

namespace velora {

struct PhysicalDialerSettings {
  Clock::duration connect_limit = std::chrono::seconds(10);
  physicalSocketControl control;       // empty: not pinned
  std::string source;                  // bound for "...4" networks
  std::vector<std::string> resolvers;  // "ip:port"; empty with a control: never used
  bool system_lookup = false;          // names through the system even with a control
};

class PhysicalDialer : public TunnelDialer {
 public:
  explicit PhysicalDialer(PhysicalDialerSettings settings);

  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override;

  // The addresses of `host` (an address literal is its own answer): pinned, the stub
  // at each resolver in order, each lookup with its own 5 s limit; otherwise the system
  // lookup, abandoned at the deadline or cancellation.
  Result<std::vector<std::string>> Resolve(const Ctx& ctx, const std::string& host, Clock::time_point deadline);

  // A socket of `family`/`type` with the control applied and the source bound (not
  // connected); the caller owns it. `network` is the name the control sees ("tcp4").
  Result<int> OpenSocket(int family, int type, const std::string& address);

  bool pinned() const { return static_cast<bool>(settings_.control); }
  const PhysicalDialerSettings& settings() const { return settings_; }

 private:
  PhysicalDialerSettings settings_;
  std::shared_ptr<TunnelDialer> system_;
};

// Appends ":53" to a bare address (IPv6 in brackets); "host:port" stays as it is.
std::string ResolverEndpoint(const std::string& entry);

// The pinned dialer of a profile (network "tcp", "tcp4", "udp", ...): needs a usable
// source and index ("selected physical interface has no usable IP source").
Result<std::shared_ptr<PhysicalDialer>> physicalDialerForProfile(const std::string& network,
                                                                 Clock::duration limit,
                                                                 const PhysicalNetworkProfile& profile);

// The dialer of a configuration: pinned to the selected adapter's current profile with
// `physical_interface` (its detection error otherwise; never unbound). Without it, a
// configuration that routes the default through the tunnel binds each socket to the
// automatic uplink's adapter (names still through the system), so that the connection's
// own packets cannot follow the capture routes into the tunnel when the server's route
// is gone; with no uplink to read, or without the default route, the plain dialer.
Result<std::shared_ptr<PhysicalDialer>> physicalDialer(const Config* config, const std::string& network,
                                                       Clock::duration limit);

// The client's dialer: each connection asks physicalDialer of the (shared) configuration
// ("tcp", 10 s for the SSTP dial; "udp", 5 s for the fallback lookups' connections).
std::shared_ptr<TunnelDialer> NewConfiguredPhysicalDialer(std::shared_ptr<const Config> config);

// The system name lookup, abandoned (not waited for) at the deadline or cancellation.
Result<std::vector<std::string>> SystemLookup(const Ctx& ctx, const std::string& host, Clock::time_point deadline);

}  // namespace velora
