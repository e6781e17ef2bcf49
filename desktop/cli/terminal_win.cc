/*
 * Switches console echo off and on through the console mode and reads bytes with the C runtime's
 * descriptor read. The first mode found is saved under the mutex until RestoreInputEcho, also
 * registered to run at normal exit, puts it back.
 */
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "desktop/cli/terminal.h"

namespace velora::cli {
namespace {

std::mutex g_terminal_mu;
bool g_terminal_saved = false;  // guarded by g_terminal_mu
HANDLE g_handle = nullptr;
DWORD g_mode = 0;

}  // namespace

bool DisableInputEcho(std::FILE* input) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, so redirected input returns here with nothing
  // saved.
  if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return false;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RestoreInputEcho); });
  std::lock_guard lock(g_terminal_mu);
  // A nested call keeps the first saved mode; its own reading already lacks the echo flag.
  if (!g_terminal_saved) {
    g_handle = handle;
    g_mode = mode;
    g_terminal_saved = true;
  }
  return SetConsoleMode(handle, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

void RestoreInputEcho() {
  std::lock_guard lock(g_terminal_mu);
  if (!g_terminal_saved) return;
  SetConsoleMode(g_handle, g_mode);
  g_terminal_saved = false;
}

long ReadInputBytes(std::FILE* input, void* buffer, size_t size) {
  // The C runtime's low-level read on the descriptor: no stdio buffer in between.
  const unsigned int chunk = size > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned int>(size);
  for (;;) {
    const int got = ::_read(::_fileno(input), buffer, chunk);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace velora::cli
