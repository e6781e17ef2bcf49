/*
 * Receives and answers datagrams through Winsock, keeping the sender's address and its length
 * together so that a reply can reuse both.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "desktop/managed/lanpair/udp_source.h"

namespace velora {

long ReceiveUdpFrom(int fd, uint8_t* buffer, size_t size, UdpSource* from) {
  int length = sizeof from->address;
  // Winsock takes char pointers and int sizes, hence the casts; a failure returns SOCKET_ERROR,
  // which is -1.
  const long n = ::recvfrom(fd, reinterpret_cast<char*>(buffer), static_cast<int>(size), 0,
                            reinterpret_cast<sockaddr*>(from->address.data()), &length);
  from->length = static_cast<int>(length);
  return n;
}

long SendUdpTo(int fd, const uint8_t* data, size_t size, const UdpSource& to) {
  return ::sendto(fd, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(to.address.data()), static_cast<int>(to.length));
}

}  // namespace velora
