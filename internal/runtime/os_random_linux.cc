/*
 * Fills the buffer from getrandom, which may return fewer bytes than asked, by looping until
 * nothing is left or a call fails.
 */
#include "internal/runtime/os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/runtime/format.h"

namespace velora {

Error OsRandomBytes(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Errorf("getrandom: errno %d", errno);
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return Error();
}

}  // namespace velora
