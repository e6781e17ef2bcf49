/*
 * Switches terminal echo off and on through termios and reads raw bytes from the descriptor.
 * DisableInputEcho saves the first state it finds, and RestoreInputEcho, also registered to run at
 * normal exit, puts that state back and forgets it.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "desktop/cli/terminal.h"

namespace velora::cli {
namespace {

std::mutex g_terminal_mu;
bool g_terminal_saved = false;  // guarded by g_terminal_mu
int g_fd = -1;
struct termios g_state {};

}  // namespace

bool DisableInputEcho(std::FILE* input) {
  const int fd = ::fileno(input);
  struct termios state {};
  if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &state) != 0) return false;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RestoreInputEcho); });
  std::lock_guard lock(g_terminal_mu);
  // Only the first call saves. A second one before the restore would read a state with echo
  // already off and lose the original.
  if (!g_terminal_saved) {
    g_state = state;
    g_fd = fd;
    g_terminal_saved = true;
  }
  state.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  state.c_lflag |= ECHONL;  // the closing line break still shows
  return ::tcsetattr(fd, TCSANOW, &state) == 0;
}

void RestoreInputEcho() {
  std::lock_guard lock(g_terminal_mu);
  if (!g_terminal_saved) return;
  ::tcsetattr(g_fd, TCSANOW, &g_state);
  g_terminal_saved = false;
}

long ReadInputBytes(std::FILE* input, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(::fileno(input), buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

}  // namespace velora::cli
