/*
 * Receives and answers datagrams directly through the socket calls; the address length stored by a
 * receive is the one a later send passes back.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "desktop/managed/lanpair/udp_source.h"

namespace velora {

long ReceiveUdpFrom(int fd, uint8_t* buffer, size_t size, UdpSource* from) {
  // Capacity of the address buffer on entry, bytes used on return.
  socklen_t length = sizeof from->address;
  const long n = ::recvfrom(fd, buffer, size, 0,
                            reinterpret_cast<sockaddr*>(from->address.data()), &length);
  from->length = static_cast<int>(length);
  return n;
}

long SendUdpTo(int fd, const uint8_t* data, size_t size, const UdpSource& to) {
  return ::sendto(fd, data, size, 0,
                  reinterpret_cast<const sockaddr*>(to.address.data()), static_cast<socklen_t>(to.length));
}

}  // namespace velora
