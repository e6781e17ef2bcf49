#include <winsock2.h>

#include "internal/lanpair/conn.h"
#include "internal/runtime/format.h"

namespace velora::lanpair {

bool ResetSocket(int fd) {
  // Winsock sends the reset when the socket is closed with zero linger; the owner's close
  // follows once its threads have let go.
  linger zero{};
  zero.l_onoff = 1;
  zero.l_linger = 0;
  return ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&zero),
                      sizeof zero) == 0;
}

Error ShutdownWrite(int fd) {
  if (::shutdown(static_cast<SOCKET>(fd), SD_SEND) != 0) return Errorf("shutdown: error %d", WSAGetLastError());
  return {};
}

}  // namespace velora::lanpair
