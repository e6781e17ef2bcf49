// Linux: starting a program on given standard streams, shared by the one-shot runner
// (process_linux.cc) and the long-lived worker (worker_process_linux.cc). Only Linux
// sources include this header.
#pragma once

#include "desktop/foundation/os/process.h"
#include "internal/runtime/result.h"

namespace velora {

// posix_spawn of the program path as given (no search path) with `in`, `out` and `err`
// as descriptors 0, 1 and 2 and every other descriptor closed, in a process group of
// its own, with no signal blocked and SIGPIPE at its default. The program runs in the C
// locale (LC_ALL=C, no LANGUAGE): what it prints is read by this program, never by the
// user, so it must not depend on the system's language. The process id.
Result<int> spawnProcess(const gatewayCommand& command, int in, int out, int err);

// The wait status as this system's process error: success, "exit status N" (carrying
// ProcessExitCode) or "signal: ...".
Error processExitError(int status);

}  // namespace velora
