// What the desktop controller drives for one connection: a GUISession made by a
// session factory from a Config, with optional capabilities that the controller tests
// on the object (dynamic_cast) at the moment of use and skips when absent.
//
// Threads: Connect, Disconnect, PrepareGUIStartup and the resume checks run on the
// controller's command loop; Run on the session's run thread; CancelConnect from any
// page or shutdown thread while Connect runs; GUIMetrics and GUICoreSnapshot from page
// threads at any time. Implementations guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/foundation/core_event.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

class GUISession {
 public:
  virtual ~GUISession() = default;
  // Brings the tunnel up; returns when it carries traffic or the attempt failed.
  virtual Error Connect() = 0;
  // cleanup_retry: false for a disconnect asked by the user, shutdown or quitting; true
  // for the clean-up after a failed connect or a run that returned an error.
  virtual Error Disconnect(bool cleanup_retry) = 0;
  // Serves the connected tunnel until it ends.
  virtual Error Run() = 0;
};

// Optional capabilities.
class GUIConnectCanceler {
 public:
  virtual ~GUIConnectCanceler() = default;
  virtual void CancelConnect() = 0;
};

class GUIStartupPreparer {
 public:
  virtual ~GUIStartupPreparer() = default;
  virtual Error PrepareGUIStartup() = 0;
};

struct GUIMetricsValues {
  std::string assignedIP;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

class GUISessionMetrics {
 public:
  virtual ~GUISessionMetrics() = default;
  virtual GUIMetricsValues GUIMetrics() = 0;
};

class GUIEventSinkTarget {
 public:
  virtual ~GUIEventSinkTarget() = default;
  // The sink runs on the engine's threads and must not block.
  virtual void SetGUIEventSink(std::function<void(const CoreEvent&)> sink) = 0;
};

class GUICoreSnapshotSource {
 public:
  virtual ~GUICoreSnapshotSource() = default;
  virtual CoreSnapshot GUICoreSnapshot() = 0;
};

class GUIResumeVerifier {
 public:
  virtual ~GUIResumeVerifier() = default;
  virtual Error VerifyResumeNetwork(const Ctx& ctx) = 0;
};

class GUIResumeLinkWaiter {
 public:
  virtual ~GUIResumeLinkWaiter() = default;
  virtual Error WaitForResumePhysicalLink(const Ctx& ctx) = 0;
};

// Makes Disconnect wait for the run that is about to start.
class GUIRunPreparer {
 public:
  virtual ~GUIRunPreparer() = default;
  virtual void prepareGUIRun() = 0;
};

class GUILocalLANGatewayStopper {
 public:
  virtual ~GUILocalLANGatewayStopper() = default;
  virtual Error StopLocalLANGateway() = 0;
};

// A disconnect whose only failure is that saved network recovery is still pending
// wraps this value; the controller shows it as a warning and counts the clean-up done.
extern const Error errNetworkRecoveryPending;
// True when `err`, or every error joined in it, is (or wraps) errNetworkRecoveryPending.
bool onlyNetworkRecoveryPending(const Error& err);

// The capability `C` of a session, or null.
template <class C>
C* sessionCapability(const std::shared_ptr<GUISession>& session) {
  return dynamic_cast<C*>(session.get());
}

using GUISessionFactory = std::function<Result<std::shared_ptr<GUISession>>(const Config&)>;

struct GUIRepairResult {
  bool success = false;
  bool dryRun = false;
  std::string message;
  std::optional<std::vector<std::string>> actions;  // none when no list was produced
};

// (result, error): the result also describes a failure.
using GUIRepairFunc = std::function<std::pair<GUIRepairResult, Error>(bool dry_run)>;

}  // namespace velora
