/*
 * Duplicates a connection's socket in two steps inside the Control callback: Winsock first
 * describes the socket for a target process, here this one, and a new handle is then opened from
 * that description.
 */
#include <winsock2.h>
#include <windows.h>

#include "internal/runtime/format.h"
#include "ternwick/controlapi/socket_handoff.h"

namespace velora::ternwick::controlapi {

Result<int> TakeSocket(packetgateway::NativeConn& conn) {
  auto* raw = dynamic_cast<packetgateway::RawSocketAccess*>(&conn);
  if (!raw) return Error::New("connection offers no socket");
  SOCKET copy = INVALID_SOCKET;
  Error err = raw->Control([&](intptr_t handle) -> Error {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(handle), GetCurrentProcessId(), &info) != 0) {
      return Errorf("duplicate socket: error %d", WSAGetLastError());
    }
    // FROM_PROTOCOL_INFO takes family, type and protocol from info, so the handle refers to the
    // existing socket.
    copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
    return copy == INVALID_SOCKET ? Errorf("duplicate socket: error %d", WSAGetLastError()) : Error();
  });
  if (err) return err;
  return static_cast<int>(copy);
}

}  // namespace velora::ternwick::controlapi
