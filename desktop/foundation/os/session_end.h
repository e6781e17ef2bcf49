// The end of the user's session (log-off, shutdown, restart) as Windows tells it to the
// program's top-level windows. Asked whether the session may end, the program says yes
// and registers a block reason; when the session does end, the window's answer is held
// back until the network is restored or a limit has passed, because Windows may end the
// process as soon as every window has answered. A cancelled end only tells the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/runtime/result.h"

namespace velora {

// How long an ending session waits for the restore: Windows shows the block reason in the
// meantime and lets the user end the program anyway.
inline constexpr std::chrono::milliseconds kSessionEndRestoreLimit{15000};

struct SessionEndHandlers {
  std::string blockReason = "Restoring network settings";
  // The session is about to end (the answer is yes in any case).
  std::function<void()> querying;
  // The end was cancelled: the program keeps running.
  std::function<void()> cancelled;
  // The session ends: starts the restore and returns when it has finished or `limit`
  // has passed. Called once per window that hears the end.
  std::function<void(std::chrono::milliseconds limit)> restore;
  // The machine suspends (true) or resumes (false).
  std::function<void(bool suspend)> power;
  std::chrono::milliseconds limit = kSessionEndRestoreLimit;
};

// Runs `fn` once, on a thread of its own, when first asked; Wait starts it when needed
// and returns whether it has finished within `limit`.
class BoundedRestore {
 public:
  explicit BoundedRestore(std::function<void()> fn) : state_(std::make_shared<State>()), fn_(std::move(fn)) {}
  void Start();
  bool Wait(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
  };
  const std::shared_ptr<State> state_;
  const std::function<void()> fn_;
};

// The session messages for one of the program's windows, inside its window procedure
// (on the window's thread): true when `message` was one of them, `*result` its answer.
// The end of a session and power events are handed to `handlers`.
bool HandleSessionEndMessage(const SessionEndHandlers& handlers, uintptr_t window, unsigned message,
                             uintptr_t wparam, intptr_t* result);

// A hidden top-level window named `class_name` (also its class) on a thread of its own,
// for a program whose other windows do not hear these messages. The stop function closes
// it and waits up to 2 s for the thread; it may be called more than once.
Result<std::function<void()>> StartSessionEndWindow(const std::string& class_name,
                                                    std::shared_ptr<const SessionEndHandlers> handlers);

}  // namespace velora
