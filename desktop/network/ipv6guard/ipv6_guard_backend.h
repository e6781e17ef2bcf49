// What the IPv6 leak guard drives: the backend that owns the persistent block rule, and
// the scoped guard that lets exactly one IPv6 SSTP connection pass while it blocks the
// rest for as long as the process lives.
//
// Implementations: the Windows firewall over PowerShell, nftables on Linux; the scoped
// guard on the filtering platform (Windows) or an owner-bound nftables table (Linux).
// Tests use fakes. Every call is made under the guard lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/network/ipv6guard/ipv6_guard_rule.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

class windowsIPv6GuardBackend {
 public:
  virtual ~windowsIPv6GuardBackend() = default;
  // Whether the persistent rule can be enforced here.
  virtual Error Capability() = 0;
  // The rule of that name, none when no rule has it.
  virtual Result<std::optional<windowsIPv6Rule>> Lookup(const std::string& name) = 0;
  virtual Error Add(const windowsIPv6Rule& rule) = 0;
  virtual Error Delete(const windowsIPv6Rule& rule) = 0;
};

// One end of the SSTP connection: an IPv6 address (with its zone, if any) and TCP port.
struct IPv6Endpoint {
  std::string Address;
  uint16_t Port = 0;
  friend bool operator==(const IPv6Endpoint&, const IPv6Endpoint&) = default;
};

// The two ends of an SSTP connection that runs over IPv6.
struct legacyIPv6Transport {
  IPv6Endpoint Local;
  IPv6Endpoint Remote;
  friend bool operator==(const legacyIPv6Transport&, const legacyIPv6Transport&) = default;
};

// The scoped transport guard: its objects vanish with Close or with the process.
class legacyTransportGuard {
 public:
  virtual ~legacyTransportGuard() = default;
  virtual Error Close() = 0;
  virtual Error Verify(const legacyIPv6Transport& transport) = 0;
};

// Creation of a scoped guard. On failure no guard, except when cleaning up failed too:
// then the guard comes back beside the error so that its holder can close it later.
struct TransportGuardCreation {
  std::shared_ptr<legacyTransportGuard> guard;
  Error err;
};
using TransportGuardFactory = std::function<TransportGuardCreation(const legacyIPv6Transport&)>;

}  // namespace velora
