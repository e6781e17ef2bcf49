// Raw socket options on Windows (Winsock). The values are those of ws2def.h/ws2ipdef.h:
// SOL_SOCKET 0xFFFF with SO_RCVBUF 0x1002 and SO_SNDBUF 0x1001; IPPROTO_IP 0 with
// IP_DONTFRAGMENT 14 (winsock.h's 9 belongs to the old Winsock 1 API) and IP_MTU 73;
// IPPROTO_IPV6 41 with IPV6_DONTFRAG 14 and IPV6_MTU 72; MSG_TRUNC 0x0100 and
// MSG_PARTIAL 0x8000 both mark a cut datagram.
#include <winsock2.h>

#include <string>

#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {

const rawOptionNames kRawOptions = {0xFFFF, 0x1002, 0x1001, 0, 14, 1, 0, 73, 41, 14, 72};
const int kTruncatedMessageFlags = 0x0100 | 0x8000;

Error rawGetInt(intptr_t s, int level, int name, int& out) {
  int len = sizeof out;
  if (getsockopt(SOCKET(s), level, name, reinterpret_cast<char*>(&out), &len) != 0) {
    return Error::New("getsockopt: winsock error " + std::to_string(WSAGetLastError()));
  }
  return Error();
}

Error rawSetInt(intptr_t s, int level, int name, int value) {
  if (setsockopt(SOCKET(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return Error::New("setsockopt: winsock error " + std::to_string(WSAGetLastError()));
  }
  return Error();
}

}  // namespace velora::packetgateway
