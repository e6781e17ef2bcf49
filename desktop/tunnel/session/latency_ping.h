// One ICMP echo to a host through the system's ping program (by full path, hidden, with
// a time limit), for the latency sample of the performance monitor.
//
// Linux (latency_ping_linux.cc): "ping -c 1 -W 3 -- HOST". Windows (latency_ping_win.cc):
// "PING.EXE -n 1 -w 3000 HOST" from the system folder. Stateless; any thread.
#pragma once

#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

// Success when the program ran and exited with status 0 (a reply came).
Error PingOnce(const Ctx& ctx, const std::string& host);

}  // namespace velora
