/*
 * Probes the id with signal 0, which checks for the process without signalling it.
 */
#include <signal.h>

#include <cerrno>

#include "internal/runtime/process_alive.h"

namespace velora {

bool ProcessRunning(uint64_t pid) {
  // kill() reads 0 and negative ids as process groups, so ids that do not fit a positive pid_t
  // stop here.
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace velora
