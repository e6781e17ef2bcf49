// The end of the user's session for the console program. A console program that loads
// the window library gets no log-off or shutdown console events, so on Windows a hidden
// top-level window hears the session end instead and holds it back until the running
// command has restored the network (or the limit has passed). Nothing on Linux, where
// the service manager's terminate signal does this.
#pragma once

namespace velora::cli {

// Starts the window for the rest of the process; a failure leaves the program without it.
void StartConsoleSessionEndWindow();

}  // namespace velora::cli
