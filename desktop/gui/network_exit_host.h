// What the desktop controller uses of the network-exit host. The host itself belongs to
// the network exit (ternwick/host); the desktop holds it behind this interface so that
// tests put a fake in its place. A controller built without one shows the placeholder
// snapshot, answers every network-exit method with "unsupported_platform" and skips
// every notification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"
#include "ternwick/accountapi/account_api.h"
#include "ternwick/state/network_exit_store.h"

namespace velora {

using NetworkExitIdentityInfo = ternwick::state::NetworkExitIdentityInfo;
using NetworkExitLoginRequest = ternwick::accountapi::NetworkExitLoginRequest;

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

  // The commands; every error is a public code.
  virtual Result<NetworkExitIdentityInfo> identity(const Ctx& ctx) = 0;
  virtual Result<NetworkExitIdentityInfo> login(const Ctx& ctx, const NetworkExitLoginRequest& request) = 0;
  virtual Result<NetworkExitIdentityInfo> refreshIdentity(const Ctx& ctx) = 0;
  // `moved_aside` receives where a damaged state file went ("" when it was sound).
  virtual Error logout(const Ctx& ctx, std::string* moved_aside) = 0;
  virtual Result<std::string> startWithPreferences(const Ctx& ctx, const std::string& scope,
                                                   std::optional<bool> resume_on_launch,
                                                   std::optional<bool> enable_ipv6) = 0;
  virtual Error stop(const Ctx& ctx) = 0;
  // The user's session ends: refuse new commands and end the running exit at once
  // (the program's Quit then records the intent and closes the host).
  virtual void beginClosing() = 0;

  // The settings and the lifecycle.
  virtual Error setIPv6(const Ctx& ctx, bool enabled) = 0;
  virtual Error setResume(const Ctx& ctx, bool enabled) = 0;
  // Starts monitoring the physical network and resumes a requested exit in the
  // background; once, after the program's single-instance guard succeeded.
  virtual void startLifecycle() = 0;
  // Calls `changed` for every change of the exit until the host closes; blocks.
  virtual void watch(const std::function<void()>& changed) = 0;
  // The redacted diagnostics file's text.
  virtual Result<std::string> diagnostics(const Ctx& ctx) = 0;
};

}  // namespace velora
