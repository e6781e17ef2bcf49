#include <winsock2.h>

#include "internal/netio/io_errors.h"

namespace velora {

Error SocketErrorCause(int code) {
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return kErrConnReset;
    case WSAECONNREFUSED:
      return kErrConnRefused;
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAENETRESET:
      return kErrNetUnreachable;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return kErrHostUnreachable;
    case WSAESHUTDOWN:
      return kErrBrokenPipe;
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAENOBUFS:
      return kErrTemporaryNetwork;
    default:
      return Error();
  }
}

}  // namespace velora
