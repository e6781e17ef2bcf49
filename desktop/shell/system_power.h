// Suspend and resume notifications from the system's power-management library, turned
// into calls of the controller's suspend and resume handling. Once stopped, no callback
// runs a handler any more, and stopping waits for a handler that is already running.
//
// The library calls are a replaceable table, so the subscription runs against a fake in
// tests; the Windows file loads the real one (powrprof.dll from the system folder).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/runtime/result.h"

namespace velora {

// Power notification types the subscription acts on.
inline constexpr uint32_t kPowerSuspend = 4;
inline constexpr uint32_t kPowerResumeSuspend = 7;
inline constexpr uint32_t kPowerResumeAutomatic = 18;

class GUISystemPowerSubscription;

struct GUISystemPowerAPI {
  // Registers the subscription (the callback's context); answers the registration
  // handle and the call's return code.
  std::function<std::pair<uintptr_t, uint32_t>(GUISystemPowerSubscription* context)> registerFn;
  // Unregisters the handle; answers the call's return code.
  std::function<uint32_t(uintptr_t handle)> unregisterFn;
};

class GUISystemPowerSubscription {
 public:
  // Registers a subscription; an error leaves nothing registered.
  static Result<std::unique_ptr<GUISystemPowerSubscription>> New(GUISystemPowerAPI api, std::function<void()> onSuspend,
                                                                  std::function<void()> onResume);
  ~GUISystemPowerSubscription() { stop(); }

  // The library's callback: runs the handler of `type`, one callback at a time; 0.
  uint32_t notify(uint32_t type);
  // Unregisters once and waits for a running handler; the unregistration's code (the
  // same on every call).
  uint32_t stop();

 private:
  GUISystemPowerSubscription(GUISystemPowerAPI api, std::function<void()> onSuspend, std::function<void()> onResume)
      : api_(std::move(api)), onSuspend_(std::move(onSuspend)), onResume_(std::move(onResume)) {}
  void closeHandlers();
  void waitIdle();

  const GUISystemPowerAPI api_;
  std::mutex mu_;
  std::mutex dispatchMu_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool closed_ = false;
  std::function<void()> onSuspend_;
  std::function<void()> onResume_;
  uintptr_t handle_ = 0;
  std::once_flag stopOnce_;
  uint32_t stopCode_ = 0;
};

// The system's power library, or why it cannot be used. In the platform's file.
Result<GUISystemPowerAPI> loadGUISystemPowerAPI();

// Loads the library and subscribes; the stop function writes a non-zero unregistration
// code to `log` ("WARN").
Result<std::function<void()>> startGUISystemPowerNotifications(
    std::function<void()> onSuspend, std::function<void()> onResume,
    std::function<void(const std::string& level, const std::string& line)> log);

}  // namespace velora
