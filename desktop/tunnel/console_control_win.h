// Windows console control events (Ctrl+C, Ctrl+Break, closing the console, logoff,
// shutdown) routed to the listeners of signal_context.h.
#pragma once

#include <chrono>

namespace velora {

// How long a close, logoff or shutdown event waits for the teardown: Windows ends the
// process about five seconds after the event whatever the handler does.
inline constexpr std::chrono::milliseconds kConsoleCloseTeardownLimit{4500};

// Cancels every listening context and calls every callback (Ctrl+C and Ctrl+Break as
// an interrupt, the others as a hang-up). For close, logoff and shutdown it then waits
// until every listener is gone (the teardown has finished) or `teardown_limit` has
// passed. False when the event is not one of these or nobody listens.
bool DispatchConsoleControl(unsigned long event, std::chrono::milliseconds teardown_limit);

}  // namespace velora
