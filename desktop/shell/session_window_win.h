// The hidden top-level window that receives the session-end and power messages Windows
// sends to top-level windows: on a session end the network exit is told and the program
// quits; on suspend and resume the controller is told. Nothing is created when the
// program has no network-exit host.
#pragma once

#include <functional>
#include <memory>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/network_exit_host.h"
#include "internal/runtime/result.h"

namespace velora {

// Starts the window on a thread of its own; the stop function closes it and waits up to
// 2 s for the thread. `quit` starts Quit (it must return at once).
Result<std::function<void()>> startGUIExitSessionNotifications(std::shared_ptr<GUIApp> app,
                                                               std::shared_ptr<NetworkExitHost> host,
                                                               std::function<void()> quit);

}  // namespace velora
