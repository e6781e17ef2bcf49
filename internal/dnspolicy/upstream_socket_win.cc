/*
 * Runs the upstream sockets on Winsock with non-blocking sockets. Opening a socket or looking up a
 * host starts Winsock first, so the calls that take a handle can rely on it. Connecting, sending
 * and receiving try the call at once and wait only after WSAEWOULDBLOCK: a connect through select
 * in WaitConnected, the others through WSAPoll in WaitSocketReady. Both loops check the context
 * and the deadline before each slice.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/dnspolicy/socket_address.h"
#include "internal/dnspolicy/upstream_socket.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// Polls are cut into slices so that a cancelled context is noticed promptly even when
// nothing wakes the socket.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Keeps the number in the text: a refused connect reads "winsock error 10061", and the Windows
// test searches for that number.
Error WsaError(int err) { return Errorf("winsock error %d", err); }

// Winsock answers every call with WSANOTINITIALISED until the process starts it; the
// upstreams may be asked before anything else in the process has opened a socket.
Error StartWinsock() {
  // One start serves the whole process: call_once makes concurrent first callers wait for the
  // result, and a failed start is remembered and returned to each later caller without another
  // try.
  static int result = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result == 0 ? Error() : WsaError(result);
}


// Success means some event was reported, possibly an error or hang-up rather than readiness, so
// the next call on the socket must tell which.
Error WaitSocketReady(const Ctx& ctx, SOCKET s, short events, Clock::time_point deadline) {
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    const auto now = Clock::now();
    if (now >= deadline) return kErrSocketTimeout;
    const auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    WSAPOLLFD p{s, events, 0};
    // Rounded up, so a remainder under 1 ms does not become a zero time-out that would spin.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = WSAPoll(&p, 1, ms);
    if (n == SOCKET_ERROR) return WsaError(WSAGetLastError());
    if (n > 0) return {};
  }
}

// WSAPoll misses a refused connect before Windows 10 2004 (it waits out the time-out),
// so a connect is watched with select, whose except set reports the refusal.
Error WaitConnected(const Ctx& ctx, SOCKET s, Clock::time_point deadline) {
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    const auto now = Clock::now();
    if (now >= deadline) return kErrSocketTimeout;
    const auto slice = std::chrono::ceil<std::chrono::microseconds>(std::min<Clock::duration>(deadline - now, kPollSlice));
    // Rebuilt each round because select overwrites the sets with the sockets that are ready.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // A 50 ms slice is 50000 microseconds, which gives {0, 50000}.
    timeval tv{static_cast<long>(slice.count() / 1000000), static_cast<long>(slice.count() % 1000000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return WsaError(WSAGetLastError());
    // Either set may have ended the wait; Connect reads SO_ERROR to tell success from refusal.
    if (n > 0) return {};
  }
}

}  // namespace

namespace socketplatform {

Result<SocketHandle> Open(SocketKind kind, const netaddr::IPAddr& remote) {
  if (Error err = StartWinsock()) return err;
  const bool udp = kind == SocketKind::kUdp;
  SOCKET s = ::socket(remote.is4 ? AF_INET : AF_INET6, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WsaError(WSAGetLastError());
  // In blocking mode connect, send and recv would wait inside Winsock, out of reach of the
  // deadline and the context.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return static_cast<SocketHandle>(s);
}

Error Bind(SocketHandle handle, const netaddr::IPAddr& local) {
  sockaddr_storage sa;
  const int len = socketaddr::ToSockaddr(local, 0, &sa);
  if (::bind(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return WsaError(WSAGetLastError());
  }
  return {};
}

Error Connect(const Ctx& ctx, SocketHandle handle, const netaddr::IPAddr& remote, uint16_t port, Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(handle);
  sockaddr_storage sa;
  const int len = socketaddr::ToSockaddr(remote, port, &sa);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  // Read at once, since a later Winsock call may replace the thread's last error.
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK) return WsaError(err);
  if (Error waitErr = WaitConnected(ctx, s, deadline)) return waitErr;
  int soerr = 0;
  int soLen = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &soLen);
  return soerr != 0 ? WsaError(soerr) : Error();
}

}  // namespace socketplatform

void CloseSocketHandle(SocketHandle handle) { ::closesocket(static_cast<SOCKET>(handle)); }

Error UpstreamSocket::Send(const Ctx& ctx, std::span<const uint8_t> data, Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(handle_);
  size_t sent = 0;
  while (sent < data.size()) {
    // A stream may take only part of the data, so the loop resumes at sent: of 100 bytes with 60
    // taken, the next call offers 40. Empty data makes no call at all.
    const int n = ::send(s, reinterpret_cast<const char*>(data.data() + sent), static_cast<int>(data.size() - sent), 0);
    if (n != SOCKET_ERROR) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return WsaError(err);
    if (Error waitErr = WaitSocketReady(ctx, s, POLLWRNORM, deadline)) return waitErr;
  }
  return {};
}

Result<size_t> UpstreamSocket::Receive(const Ctx& ctx, std::span<uint8_t> out, Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(handle_);
  for (;;) {
    const int n = ::recv(s, reinterpret_cast<char*>(out.data()), static_cast<int>(out.size()), 0);
    if (n != SOCKET_ERROR) return static_cast<size_t>(n);
    const int err = WSAGetLastError();
    // Winsock fills the buffer but does not tell the full length, so out.size() + 1 stands in for
    // it: 4098 for the 4097-byte buffer of queryUDP.
    if (err == WSAEMSGSIZE) return out.size() + 1;  // a datagram longer than the buffer
    // On a datagram socket this code reports an ICMP port-unreachable answer to an earlier send;
    // on TCP it is a connection reset and falls through to the general error.
    if (err == WSAECONNRESET && kind_ == SocketKind::kUdp) return kErrPortUnreachable;
    if (err != WSAEWOULDBLOCK) return WsaError(err);
    if (Error waitErr = WaitSocketReady(ctx, s, POLLRDNORM, deadline)) return waitErr;
  }
}

Error UpstreamSocket::Wait(const Ctx& ctx, bool forWrite, Clock::time_point deadline) {
  return WaitSocketReady(ctx, static_cast<SOCKET>(handle_), forWrite ? POLLWRNORM : POLLRDNORM, deadline);
}

std::optional<SocketPeer> SocketPeerOf(const void* sockaddrBytes) { return socketaddr::PeerOf(sockaddrBytes); }

Result<std::vector<netaddr::IPAddr>> ResolveHost(const std::string& host, int family) {
  if (Error err = StartWinsock()) return Errorf("lookup %s: %w", host, err);
  const addrinfo hints = socketaddr::LookupHints(family);
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Errorf("lookup %s: winsock error %d", host, rc);
  }
  std::vector<netaddr::IPAddr> out = socketaddr::AddressesOf(list);
  ::freeaddrinfo(list);
  // An empty list becomes an error here, so a success carries at least one address.
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace velora::dnspolicy
