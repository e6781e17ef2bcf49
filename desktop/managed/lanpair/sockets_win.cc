#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "desktop/managed/lanpair/sockets.h"
#include "internal/runtime/format.h"

namespace velora {

Result<int> AcceptLANPairConnection(int listener, std::string* source) {
  for (;;) {
    sockaddr_storage from{};
    int length = sizeof from;
    const SOCKET fd = ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (fd != INVALID_SOCKET) {
      if (source) *source = LANPairSourceOf(&from);
      u_long nonblocking = 1;
      ::ioctlsocket(fd, FIONBIO, &nonblocking);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
      return static_cast<int>(fd);
    }
    const int code = WSAGetLastError();
    if (code == WSAEINTR || code == WSAECONNRESET) continue;
    // A non-blocking listener: wait in slices; a closed listener fails the next accept.
    if (code == WSAEWOULDBLOCK) {
      WSAPOLLFD pfd{static_cast<SOCKET>(listener), POLLRDNORM, 0};
      (void)::WSAPoll(&pfd, 1, 250);
      continue;
    }
    return Errorf("accept: error %d", code);
  }
}

// Winsock wakes a blocked accept only when the listener is closed, so the close comes
// first and nothing is left to release afterwards.
void ShutdownLANPairListener(int listener) { ::closesocket(static_cast<SOCKET>(listener)); }

void CloseLANPairListener(int) {}

}  // namespace velora
