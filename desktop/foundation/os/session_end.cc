#include "desktop/foundation/os/session_end.h"

#include <thread>

namespace velora {

void BoundedRestore::Start() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->started) return;
    state_->started = true;
  }
  // Detached: the restore may outlive the wait (and the window that started it).
  std::thread([state = state_, fn = fn_] {
    if (fn) fn();
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
}

bool BoundedRestore::Wait(std::chrono::milliseconds limit) {
  Start();
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->done_cv.wait_for(lock, limit, [&] { return state_->done; });
}

}  // namespace velora
