// Raw socket options on Linux: the kernel reports SO_RCVBUF/SO_SNDBUF as it sized them
// (twice the request); IP_MTU_DISCOVER (DO/DONT) is the IPv4 don't-fragment switch and
// IPV6_DONTFRAG the IPv6 one; IP_MTU/IPV6_MTU read the path MTU of a connected socket.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {
namespace {

Error sysError(const char* what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

Error getInt(intptr_t fd, int level, int name, int& out, const char* what) {
  socklen_t len = sizeof out;
  if (getsockopt(int(fd), level, name, &out, &len) != 0) return sysError(what);
  return Error();
}

}  // namespace

const int kTruncatedMessageFlags = MSG_TRUNC;

Result<Buffers> nativeBuffers(RawSocketAccess& raw) {
  Buffers b;
  Error inner;
  Error outer = raw.Control([&](intptr_t fd) {
    int receive = 0, send = 0;
    if ((inner = getInt(fd, SOL_SOCKET, SO_RCVBUF, receive, "SO_RCVBUF"))) return inner;
    if ((inner = getInt(fd, SOL_SOCKET, SO_SNDBUF, send, "SO_SNDBUF"))) return inner;
    b = Buffers{receive, send};
    return Error();
  });
  if (outer) return outer;
  if (inner) return inner;
  return b;
}

Error nativeDF(RawSocketAccess& raw, bool on, bool ipv6) {
  Error inner;
  Error outer = raw.Control([&](intptr_t fd) {
    int value = ipv6 ? (on ? 1 : 0) : (on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
    int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = ipv6 ? IPV6_DONTFRAG : IP_MTU_DISCOVER;
    if (setsockopt(int(fd), level, name, &value, sizeof value) != 0) inner = sysError("set don't-fragment");
    return inner;
  });
  return outer ? outer : inner;
}

Result<uint32_t> nativeMTU(RawSocketAccess& raw, bool ipv6) {
  int mtu = 0;
  Error inner;
  Error outer = raw.Control([&](intptr_t fd) {
    inner = ipv6 ? getInt(fd, IPPROTO_IPV6, IPV6_MTU, mtu, "IPV6_MTU") : getInt(fd, IPPROTO_IP, IP_MTU, mtu, "IP_MTU");
    return inner;
  });
  if (outer) return outer;
  if (inner) return inner;
  return uint32_t(mtu);
}

}  // namespace velora::packetgateway
