/*
 * Duplicates a connection's descriptor inside the Control callback, so that the copy has its own
 * lifetime while both refer to one socket.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/runtime/format.h"
#include "ternwick/controlapi/socket_handoff.h"

namespace velora::ternwick::controlapi {

Result<int> TakeSocket(packetgateway::NativeConn& conn) {
  auto* raw = dynamic_cast<packetgateway::RawSocketAccess*>(&conn);
  if (!raw) return Error::New("connection offers no socket");
  int copy = -1;
  Error err = raw->Control([&](intptr_t handle) -> Error {
    // Sets close-on-exec in the same call, leaving no moment in which a child process could
    // inherit the copy.
    copy = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? Errorf("duplicate socket: %s", std::strerror(errno)) : Error();
  });
  // Control may report an error after the copy was made, so it is closed here.
  if (err) {
    if (copy >= 0) ::close(copy);
    return err;
  }
  return copy;
}

}  // namespace velora::ternwick::controlapi
