/*
 * Linux side of the listener: accepts connections for the loop in serveLANPairTCP, which stops at
 * the first error returned here.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/managed/lanpair/sockets.h"

namespace velora {

Result<int> AcceptLANPairConnection(int listener, std::string* source) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (source) *source = LANPairSourceOf(&from);
      return fd;
    }
    // These concern a single attempt, an interrupting signal or a peer gone before the accept, so
    // they must not end the accept loop.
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

// Leaves the descriptor open, so its number cannot be reused while the accept thread still holds
// it.
void ShutdownLANPairListener(int listener) { ::shutdown(listener, SHUT_RDWR); }

void CloseLANPairListener(int listener) { ::close(listener); }

}  // namespace velora
