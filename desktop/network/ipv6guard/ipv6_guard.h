// The IPv6 leak guard's decisions, over a backend and the manager's scoped-guard slot.
//
// Over an IPv4 transport it owns one persistent rule that blocks all outbound IPv6: the
// ownership file is written before the rule exists, and every later check or removal is
// made against the recorded name and the rule's fingerprint. A rule that no longer
// matches is reported and kept, never deleted. Over an IPv6 transport it holds a scoped
// guard instead and removes any persistent rule left from before.
//
// One lock for the whole process (ipv6GuardLock) serialises install, check and recovery
// across every manager; each function below expects it held for its whole run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"

namespace velora {

std::mutex& ipv6GuardLock();

// What one manager hands the guard. `backend` and `scoped` are not owned and must
// outlive the call; `transport` is null over an IPv4 transport.
struct IPv6GuardParts {
  windowsIPv6GuardBackend* backend = nullptr;
  std::string statePath;
  std::shared_ptr<const legacyIPv6Transport> transport;
  std::shared_ptr<legacyTransportGuard>* scoped = nullptr;
  TransportGuardFactory newTransportGuard;
};

Error installIPv6GuardLocked(const IPv6GuardParts& parts);
Error checkIPv6GuardLocked(const IPv6GuardParts& parts);
// Closes the scoped guard, then removes the persistent rule.
Error recoverIPv6GuardLocked(const IPv6GuardParts& parts);
// Removes the owned persistent rule and then its ownership file.
Error recoverPersistentIPv6GuardLocked(const IPv6GuardParts& parts);

}  // namespace velora
