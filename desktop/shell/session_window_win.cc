#include "desktop/shell/session_window_win.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "internal/runtime/format.h"

namespace velora {

std::shared_ptr<const SessionEndHandlers> newGUISessionEndHandlers(std::shared_ptr<GUIApp> app,
                                                                  std::shared_ptr<NetworkExitHost> host,
                                                                  std::function<void()> quit) {
  auto handlers = std::make_shared<SessionEndHandlers>();
  auto restore = std::make_shared<BoundedRestore>(std::move(quit));
  // The main window and the hidden one both hear each message: the exit hears of a
  // coming end once, and of its cancellation once.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  handlers->querying = [host, asked] {
    if (!asked->exchange(true) && host) host->notify("suspending");
  };
  handlers->cancelled = [host, asked] {
    if (asked->exchange(false) && host) host->notify("resumed");
  };
  // The exit refuses new commands and stops at once; Quit then records its intent,
  // closes it and restores the network while the session waits.
  auto closing = std::make_shared<std::once_flag>();
  handlers->restore = [host, restore, app, closing](std::chrono::milliseconds limit) {
    std::call_once(*closing, [&] {
      if (host) host->beginClosing();
    });
    if (!restore->Wait(limit)) {
      app->emitLog("warn", Sprintf("The session ends before Quit finished (waited %d ms)",
                                   static_cast<int64_t>(limit.count())));
    }
  };
  handlers->power = [app](bool suspend) {
    if (suspend) {
      app->notifySystemSuspend();
    } else {
      app->notifySystemResume();
    }
  };
  return handlers;
}

Result<std::function<void()>> startGUIExitSessionNotifications(std::shared_ptr<const SessionEndHandlers> handlers) {
  auto window = StartSessionEndWindow(Sprintf("TernwickLifecycle.%d", static_cast<int64_t>(GetCurrentProcessId())),
                                      std::move(handlers));
  if (!window.ok()) return Errorf("internal_failure: %w", window.error());
  return window;
}

}  // namespace velora
