#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/lanpair/conn.h"

namespace velora::lanpair {

bool ResetSocket(int fd) {
  const linger zero{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero) != 0) return false;
  // Disconnecting a TCP socket sends the reset now and wakes its blocked callers, while
  // the descriptor stays valid for the threads that still hold it.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspec, sizeof unspec);
  return true;
}

Error ShutdownWrite(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return Error::New(std::strerror(errno));
  return {};
}

}  // namespace velora::lanpair
