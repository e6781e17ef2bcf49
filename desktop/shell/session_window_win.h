// The desktop program's handling of the end of the user's session and of power events:
// the main window and a hidden top-level window on a thread of its own both hear them,
// and share one restore (the network exit is told, then Quit puts the network back).
#pragma once

#include <functional>
#include <memory>

#include "desktop/foundation/os/session_end.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/network_exit_host.h"
#include "internal/runtime/result.h"

namespace velora {

// `quit` runs the program's Quit to its end (it blocks); the session end starts it once
// and waits for it up to the limit. `host` may be empty.
std::shared_ptr<const SessionEndHandlers> newGUISessionEndHandlers(std::shared_ptr<GUIApp> app,
                                                                  std::shared_ptr<NetworkExitHost> host,
                                                                  std::function<void()> quit);

// Starts the hidden window; the stop function closes it and waits up to 2 s for its
// thread.
Result<std::function<void()>> startGUIExitSessionNotifications(std::shared_ptr<const SessionEndHandlers> handlers);

}  // namespace velora
