#include <cerrno>

#include "internal/netio/io_errors.h"

namespace velora {

Error SocketErrorCause(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
      return kErrConnReset;
    case ECONNREFUSED:
      return kErrConnRefused;
    case ENETUNREACH:
    case ENETDOWN:
      return kErrNetUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kErrHostUnreachable;
    case EPIPE:
      return kErrBrokenPipe;
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
      return kErrTemporaryNetwork;
    default:
      return Error();
  }
}

}  // namespace velora
