// The network exit check: whether this machine could offer a network exit now, without
// an account and without touching any stored state. A static capability record, and a
// probe that acquires and validates a physical path within 10 s.
//
// No state, no lock: any number of checks may run at once.
#pragma once

#include <string>

#include "internal/runtime/context.h"
#include "ternwick/physical/provider.h"

namespace velora::ternwick::exitcheck {

inline constexpr const char* kSDKVersion = "0.1.0-p4.1";
inline constexpr const char* kRequiredBackendCapability = "runtime_fencing_v1";

struct NetworkExitInfo {
  int SchemaVersion = 1;
  std::string SDKVersion = kSDKVersion;
  std::string Platform = "windows";
  std::string Scope = "platform_pool";
  std::string State = "off";
  bool CanStart = false;
  bool PhysicalNetworkAvailable = false;
  std::string RequiredBackendCapability = kRequiredBackendCapability;
  std::string Code;  // empty, or the probe's failure code

  std::string MarshalJSON() const;  // compact, keys in the record's order, "code" always
};

// The record without a probe.
NetworkExitInfo networkExitInfo();
// Acquires a path, validates it and closes it again.
NetworkExitInfo checkNetworkExit(const Ctx& ctx, const physical::Provider& provider);
// The same with a physical path provider of the machine and a 10 s limit.
NetworkExitInfo networkExitCheckWithContext(const Ctx& ctx);

}  // namespace velora::ternwick::exitcheck
