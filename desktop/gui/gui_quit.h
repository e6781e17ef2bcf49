// Ending the desktop program in order: stop the network exit, have the controller's
// command loop disconnect with full network clean-up, shut the controller down, and only
// then run the exit handler that lets the window close. When a step fails the error is
// returned and the program keeps running, so that the user can retry.
//
// Quit may be called any number of times, also at once from the page, the tray and the
// session-end window: calls that arrive while a clean-up runs wait for that same
// clean-up; a call after a failed clean-up starts a new one; the exit handler runs once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

// What Quit drives. The defaults come from a controller (NewGUIQuitSteps).
struct GUIQuitSteps {
  // Stops the network exit within `ctx`; none when there is no exit.
  std::function<Error(const Ctx& ctx)> stopNetworkExit;
  // Disconnects on the command loop with full clean-up (blocks until done).
  std::function<Error()> cleanup;
  std::function<Error()> shutdown;
};

inline constexpr std::chrono::seconds kGUIQuitDeadline{30};
inline constexpr std::chrono::seconds kGUINetworkExitStopLimit{3};

class GUIQuit : public std::enable_shared_from_this<GUIQuit> {
 public:
  static std::shared_ptr<GUIQuit> New(GUIQuitSteps steps, Clock::duration deadline = kGUIQuitDeadline);

  void setExitHandler(std::function<void()> handler);
  Error Quit();
  // Clean-up requests queued since start (one per clean-up, however many Quit calls
  // shared it).
  uint64_t cleanupsStarted() const;

 private:
  struct Cleanup {
    bool done = false;
    Error err;
  };
  GUIQuit(GUIQuitSteps steps, Clock::duration deadline) : steps_(std::move(steps)), deadline_(deadline) {}

  const GUIQuitSteps steps_;
  const Clock::duration deadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Cleanup> cleanup_;  // the running or last clean-up
  bool cleanedUp_ = false;
  uint64_t cleanupsStarted_ = 0;
  std::function<void()> exitHandler_;
  bool exitHandlerRan_ = false;
};

}  // namespace velora
