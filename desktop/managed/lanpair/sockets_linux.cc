#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/managed/lanpair/sockets.h"

namespace velora {

Result<int> AcceptLANPairConnection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // A non-blocking listener: wait in slices, so that a shutdown is seen.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{listener, POLLIN, 0};
      (void)::poll(&pfd, 1, 250);
      continue;
    }
    return Error::New(std::strerror(errno));
  }
}

void ShutdownLANPairListener(int listener) { ::shutdown(listener, SHUT_RDWR); }

void CloseLANPairListener(int listener) { ::close(listener); }

}  // namespace velora
