/*
 * Runs the quit steps on the caller's thread, except the clean-up, which gets a detached thread so
 * that a caller can give up at its deadline while the work goes on. That thread reports through a
 * shared Cleanup record under mu_ and wakes the waiters through cv_. The steps and the exit
 * handler run with mu_ released.
 */
#include "desktop/gui/gui_quit.h"

#include <thread>

#include "internal/runtime/format.h"

namespace velora {

std::shared_ptr<GUIQuit> GUIQuit::New(GUIQuitSteps steps, Clock::duration deadline) {
  return std::shared_ptr<GUIQuit>(new GUIQuit(std::move(steps), deadline));
}

void GUIQuit::setExitHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  exitHandler_ = std::move(handler);
}

uint64_t GUIQuit::cleanupsStarted() const {
  std::lock_guard lock(mu_);
  return cleanupsStarted_;
}

Error GUIQuit::Quit() {
  // Taken before the network exit stops, so that time counts too: 3 of 30 seconds spent there
  // leave 27 for the clean-up.
  const Clock::time_point deadline = Clock::now() + deadline_;
  Error exit_err;
  if (steps_.stopNetworkExit) {
    exit_err = steps_.stopNetworkExit(Context::WithTimeout(Context::Background(), kGUINetworkExitStopLimit));
  }

  std::shared_ptr<Cleanup> cleanup;
  {
    std::unique_lock lock(mu_);
    if (!cleanedUp_) {
      if (!cleanup_ || cleanup_->done) {
        // A new clean-up: none ran yet, or the last one failed.
        cleanup_ = std::make_shared<Cleanup>();
        ++cleanupsStarted_;
        // Holding self keeps this object alive until the thread ends, even if the callers have
        // gone.
        std::thread([self = shared_from_this(), c = cleanup_] {
          Error err = self->steps_.cleanup ? self->steps_.cleanup() : Error();
          std::lock_guard lock(self->mu_);
          c->err = err;
          c->done = true;
          if (!err) self->cleanedUp_ = true;
          self->cv_.notify_all();
        }).detach();
      }
      // A copy of the pointer, so a later retry that replaces cleanup_ can't change the result
      // this call waits for.
      cleanup = cleanup_;
    }
    if (cleanup && !cv_.wait_until(lock, deadline, [&] { return cleanup->done; })) {
      return Error::Join({exit_err, Errorf("connection cleanup is still running; retry Quit: %w",
                                           kErrDeadlineExceeded)});
    }
    if (cleanup && cleanup->err) return Error::Join({exit_err, cleanup->err});
  }
  if (exit_err) return exit_err;
  if (steps_.shutdown) {
    if (Error err = steps_.shutdown()) return err;
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (exitHandlerRan_) return Error();
    exitHandlerRan_ = true;
    handler = exitHandler_;
  }
  if (handler) handler();
  return Error();
}

}  // namespace velora
