#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "desktop/managed/lanpair/udp_source.h"

namespace velora {

long ReceiveUdpFrom(int fd, uint8_t* buffer, size_t size, UdpSource* from) {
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

bool IsLoopbackSource(const UdpSource& source) {
  const auto* any = reinterpret_cast<const sockaddr*>(source.address.data());
  if (any->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(any);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (any->sa_family != AF_INET6) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(any);
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
  return std::memcmp(bytes, kLoopback6, 16) == 0 || (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

std::string SourceKey(const UdpSource& source) {
  return std::string(reinterpret_cast<const char*>(source.address.data()), static_cast<size_t>(source.length));
}

}  // namespace velora
