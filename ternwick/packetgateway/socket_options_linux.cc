// Raw socket options on Linux: the kernel reports SO_RCVBUF/SO_SNDBUF as it sized them
// (twice the request); IP_MTU_DISCOVER (DO/DONT) is the IPv4 don't-fragment switch and
// IPV6_DONTFRAG the IPv6 one; IP_MTU/IPV6_MTU read the path MTU of a connected socket.
// Linux has no MSG_PARTIAL: MSG_TRUNC alone marks a cut datagram.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {

const rawOptionNames kRawOptions = {
    SOL_SOCKET,   SO_RCVBUF,     SO_SNDBUF, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO, IP_PMTUDISC_DONT,
    IP_MTU,       IPPROTO_IPV6,  IPV6_DONTFRAG, IPV6_MTU,
};
const int kTruncatedMessageFlags = MSG_TRUNC;

Error rawGetInt(intptr_t fd, int level, int name, int& out) {
  socklen_t len = sizeof out;
  if (getsockopt(int(fd), level, name, &out, &len) != 0) {
    return Error::New("getsockopt " + std::to_string(level) + "/" + std::to_string(name) + ": " + std::strerror(errno));
  }
  return Error();
}

Error rawSetInt(intptr_t fd, int level, int name, int value) {
  if (setsockopt(int(fd), level, name, &value, sizeof value) != 0) {
    return Error::New("setsockopt " + std::to_string(level) + "/" + std::to_string(name) + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace velora::packetgateway
