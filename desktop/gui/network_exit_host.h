// What the desktop controller uses of the network-exit host. The host itself belongs to
// the network exit; a controller built without one shows the placeholder snapshot and
// skips every notification.
#pragma once

#include <cstdint>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

struct NetworkExitSnapshot {
  int64_t schemaVersion = 0;
  std::string sdkVersion;
  std::string runID;
  uint64_t sequence = 0;
  std::string state;
  std::string code;
  std::string scope;
  int64_t sessions = 0;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

// {schemaVersion 1, sdkVersion "0.1.0-p4.1", state "off", code "unsupported_platform"}.
NetworkExitSnapshot placeholderNetworkExitSnapshot();

class NetworkExitHost {
 public:
  virtual ~NetworkExitHost() = default;
  // "suspending", "resumed", "vpn_changed" or "network_changed"; never blocks long.
  virtual void notify(const std::string& change) = 0;
  // Closes the host within `ctx`, recording whether sharing resumes at the next launch.
  virtual Error shutdown(const Ctx& ctx, bool record_resume) = 0;
  virtual NetworkExitSnapshot snapshot() = 0;
};

}  // namespace velora
