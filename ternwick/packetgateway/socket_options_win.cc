// Raw socket options on Windows (Winsock). The values are those of ws2def.h/ws2ipdef.h:
// IP_DONTFRAGMENT is 14 there (winsock.h's 9 belongs to the old Winsock 1 API).
#include <winsock2.h>

#include <string>

#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {
namespace {

constexpr int kSolSocket = 0xFFFF, kSoRcvBuf = 0x1002, kSoSndBuf = 0x1001;
constexpr int kIPProtoIP = 0, kIPDontFragment = 14, kIPMTU = 73;
constexpr int kIPProtoIPv6 = 41, kIPv6DontFrag = 14, kIPv6MTU = 72;
constexpr int kMsgTrunc = 0x0100, kMsgPartial = 0x8000;

Error wsaError(const char* what) { return Error::New(std::string(what) + ": winsock error " + std::to_string(WSAGetLastError())); }

Error getInt(intptr_t s, int level, int name, int& out, const char* what) {
  int len = sizeof out;
  if (getsockopt(SOCKET(s), level, name, reinterpret_cast<char*>(&out), &len) != 0) return wsaError(what);
  return Error();
}

}  // namespace

const int kTruncatedMessageFlags = kMsgTrunc | kMsgPartial;

Result<Buffers> nativeBuffers(RawSocketAccess& raw) {
  Buffers b;
  Error inner;
  Error outer = raw.Control([&](intptr_t s) {
    int receive = 0, send = 0;
    if ((inner = getInt(s, kSolSocket, kSoRcvBuf, receive, "SO_RCVBUF"))) return inner;
    if ((inner = getInt(s, kSolSocket, kSoSndBuf, send, "SO_SNDBUF"))) return inner;
    b = Buffers{receive, send};
    return Error();
  });
  if (outer) return outer;
  if (inner) return inner;
  return b;
}

Error nativeDF(RawSocketAccess& raw, bool on, bool ipv6) {
  Error inner;
  Error outer = raw.Control([&](intptr_t s) {
    int value = on ? 1 : 0;
    int level = ipv6 ? kIPProtoIPv6 : kIPProtoIP;
    int name = ipv6 ? kIPv6DontFrag : kIPDontFragment;
    if (setsockopt(SOCKET(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      inner = wsaError("set don't-fragment");
    }
    return inner;
  });
  return outer ? outer : inner;
}

Result<uint32_t> nativeMTU(RawSocketAccess& raw, bool ipv6) {
  int mtu = 0;
  Error inner;
  Error outer = raw.Control([&](intptr_t s) {
    inner = ipv6 ? getInt(s, kIPProtoIPv6, kIPv6MTU, mtu, "IPV6_MTU") : getInt(s, kIPProtoIP, kIPMTU, mtu, "IP_MTU");
    return inner;
  });
  if (outer) return outer;
  if (inner) return inner;
  return uint32_t(mtu);
}

}  // namespace velora::packetgateway
