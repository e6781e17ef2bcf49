/*
 * Winsock counterpart that receives one datagram and shuts down the sending side.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ternwick/physical/owned_conn.h"

namespace velora::ternwick::physical {

long receiveDatagram(int fd, std::span<uint8_t> out, bool& truncated) {
  WSABUF buf{static_cast<ULONG>(out.size()), reinterpret_cast<char*>(out.data())};
  DWORD received = 0;
  DWORD flags = 0;
  truncated = false;
  if (WSARecv(static_cast<SOCKET>(fd), &buf, 1, &received, &flags, nullptr, nullptr) != 0) {
    // WSAEMSGSIZE still delivers data: the buffer is full and the rest of the datagram is gone, so
    // this counts as a truncated read of out.size() bytes.
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    truncated = true;
    return static_cast<long>(out.size());
  }
  truncated = (flags & (0x0100 /* MSG_TRUNC */ | 0x8000 /* MSG_PARTIAL */)) != 0;
  return static_cast<long>(received);
}

bool halfCloseSocket(int fd) { return shutdown(static_cast<SOCKET>(fd), SD_SEND) == 0; }

}  // namespace velora::ternwick::physical
