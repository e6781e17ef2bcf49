#include <windows.h>

#include "desktop/cli/console_session_end.h"
#include "desktop/foundation/os/session_end.h"
#include "desktop/foundation/translator.h"
#include "desktop/tunnel/console_control_win.h"
#include "internal/runtime/format.h"

namespace velora::cli {

void StartConsoleSessionEndWindow() {
  auto handlers = std::make_shared<SessionEndHandlers>();
  handlers->blockReason = TranslateGlobal("session_end.block_reason");
  // The same path as a shutdown console event: every running command is cancelled and
  // the answer waits until each has put the network back.
  handlers->restore = [](std::chrono::milliseconds limit) { DispatchConsoleControl(CTRL_SHUTDOWN_EVENT, limit); };
  auto window =
      StartSessionEndWindow(Sprintf("CorvelSession.%d", static_cast<int64_t>(GetCurrentProcessId())), handlers);
  (void)window;  // without the window the console events remain
}

}  // namespace velora::cli
