/*
 * Opens the process by its id and reads its exit code to tell whether it has ended.
 */
#include <windows.h>

#include "internal/runtime/process_alive.h"

namespace velora {

bool ProcessRunning(uint64_t pid) {
  if (pid == 0 || pid > MAXDWORD) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Denied access means the process exists; another failure to open it counts as not running.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A failed query counts as running too.
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace velora
