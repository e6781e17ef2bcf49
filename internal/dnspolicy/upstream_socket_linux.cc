/*
 * Runs the upstream sockets on POSIX calls with non-blocking descriptors. Connecting, sending and
 * receiving try their system call first and wait in WaitFd only when it would block; WaitFd is the
 * one place where the deadline and the context are checked. Failures carry the system's text,
 * except a passed deadline, an ended context and a refused datagram on receive, which keep their
 * own error values so that callers can tell them apart.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/dnspolicy/socket_address.h"
#include "internal/dnspolicy/upstream_socket.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// Polls are cut into slices so that a cancelled context is noticed promptly even when
// nothing wakes the socket.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }


// Succeeds on any reported event, error and hang-up included, since poll sets those unasked; the
// next call on the socket then yields the actual failure. With 120 ms left the polls last at most
// about 50, 50 and 20 ms, and an ended context is noticed at the start of the next round.
Error WaitFd(const Ctx& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    const auto now = Clock::now();
    if (now >= deadline) return kErrSocketTimeout;
    const auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    pollfd p{fd, events, 0};
    // Rounded up because poll counts whole milliseconds: with 0.3 ms left, truncating would give 0
    // and spin until the deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return ErrnoError(errno);
    if (n > 0) return {};
  }
}

}  // namespace

namespace socketplatform {

Result<SocketHandle> Open(SocketKind kind, const netaddr::IPAddr& remote) {
  // Close-on-exec keeps the descriptor out of programs the process starts.
  const int type = (kind == SocketKind::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = ::socket(remote.is4 ? AF_INET : AF_INET6, type, 0);
  if (fd < 0) return ErrnoError(errno);
  return static_cast<SocketHandle>(fd);
}

Error Bind(SocketHandle handle, const netaddr::IPAddr& local) {
  sockaddr_storage sa;
  const socklen_t len = socketaddr::ToSockaddr(local, 0, &sa);
  if (::bind(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), len) != 0) return ErrnoError(errno);
  return {};
}

Error Connect(const Ctx& ctx, SocketHandle handle, const netaddr::IPAddr& remote, uint16_t port, Clock::time_point deadline) {
  const int fd = static_cast<int>(handle);
  sockaddr_storage sa;
  const socklen_t len = socketaddr::ToSockaddr(remote, port, &sa);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  if (errno != EINPROGRESS) return ErrnoError(errno);
  // A failed connect also makes the socket writable, so only SO_ERROR tells the outcome: 0 means
  // connected.
  if (Error err = WaitFd(ctx, fd, POLLOUT, deadline)) return err;
  int soerr = 0;
  socklen_t soLen = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soLen);
  return soerr != 0 ? ErrnoError(soerr) : Error();
}

}  // namespace socketplatform

void CloseSocketHandle(SocketHandle handle) { ::close(static_cast<int>(handle)); }

Error UpstreamSocket::Send(const Ctx& ctx, std::span<const uint8_t> data, Clock::time_point deadline) {
  const int fd = static_cast<int>(handle_);
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
    if (Error err = WaitFd(ctx, fd, POLLOUT, deadline)) return err;
  }
  return {};
}

Result<size_t> UpstreamSocket::Receive(const Ctx& ctx, std::span<uint8_t> out, Clock::time_point deadline) {
  const int fd = static_cast<int>(handle_);
  for (;;) {
    // MSG_TRUNC reports a datagram's full length; on a stream it would discard data.
    const ssize_t n = ::recv(fd, out.data(), out.size(), kind_ == SocketKind::kUdp ? MSG_TRUNC : 0);
    // With a 4097-byte buffer a 5000-byte datagram yields min(5000, 4098) = 4098, which tells the
    // caller it was cut; a stream read never exceeds the buffer, so its count passes unchanged.
    if (n >= 0) return std::min(static_cast<size_t>(n), out.size() + 1);
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && kind_ == SocketKind::kUdp) return kErrPortUnreachable;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
    if (Error err = WaitFd(ctx, fd, POLLIN, deadline)) return err;
  }
}

Error UpstreamSocket::Wait(const Ctx& ctx, bool forWrite, Clock::time_point deadline) {
  return WaitFd(ctx, static_cast<int>(handle_), forWrite ? POLLOUT : POLLIN, deadline);
}

std::optional<SocketPeer> SocketPeerOf(const void* sockaddrBytes) { return socketaddr::PeerOf(sockaddrBytes); }

Result<std::vector<netaddr::IPAddr>> ResolveHost(const std::string& host, int family) {
  const addrinfo hints = socketaddr::LookupHints(family);
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  std::vector<netaddr::IPAddr> out = socketaddr::AddressesOf(list);
  ::freeaddrinfo(list);
  // A lookup may succeed with nothing kept from the list; making that an error means a success
  // carries at least one address.
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace velora::dnspolicy
