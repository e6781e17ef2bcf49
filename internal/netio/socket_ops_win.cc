#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// A wait is sliced so that the context's end is noticed within one slice: Winsock has
// no descriptor that a cancellation could write to and WSAPoll watch.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

thread_local int last_error = 0;

std::string WsaText(int code) { return Sprintf("winsock error %d", code); }

SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

const short kSocketReadable = POLLRDNORM;
const short kSocketWritable = POLLWRNORM;

// Every Winsock call, getaddrinfo included, fails with WSANOTINITIALISED until the
// process has called WSAStartup; it is never undone (sockets live as long as the process).
void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string LookupErrorText(int code) { return WsaText(code); }

Result<int> NewSocket(int family, int type) {
  StartSockets();
  const SOCKET s = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return NetworkError(Sprintf("socket: %s", WsaText(WSAGetLastError())));
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    const int code = WSAGetLastError();
    ::closesocket(s);
    return NetworkError(Sprintf("socket: %s", WsaText(code)));
  }
  return static_cast<int>(s);
}

bool CloseSocket(int fd) { return fd == -1 || ::closesocket(Handle(fd)) == 0; }

Error BindSocket(int fd, const sockaddr* address, size_t length) {
  if (::bind(Handle(fd), address, static_cast<int>(length)) != 0) return Error::New(WsaText(WSAGetLastError()));
  return Error();
}

Error ConnectSocket(const Ctx& ctx, int fd, const sockaddr* address, size_t length, Clock::time_point deadline) {
  if (::connect(Handle(fd), address, static_cast<int>(length)) == 0) return Error();
  const int code = WSAGetLastError();
  if (code != WSAEWOULDBLOCK) return NetworkErrorWithCode(Sprintf("connect: %s", WsaText(code)), code);
  // WSAPoll does not report a refused connect on older Windows 10 (it waits out the
  // timeout), so the connect is watched with select, whose except set reports it.
  for (;;) {
    if (Error err = ctx->Err()) return err;
    auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kWaitSlice);
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return NetworkError("i/o timeout", kErrIOTimeout);
      slice = std::min(slice, left);
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Handle(fd), &writable);
    FD_SET(Handle(fd), &failed);
    timeval tv{static_cast<long>(slice.count() / 1000000), static_cast<long>(slice.count() % 1000000)};
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc < 0) return NetworkError(Sprintf("connect: %s", WsaText(WSAGetLastError())));
    if (rc > 0) break;
  }
  int so_error = 0;
  int len = sizeof(so_error);
  ::getsockopt(Handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
  if (so_error != 0) return NetworkErrorWithCode(Sprintf("connect: %s", WsaText(so_error)), so_error);
  return Error();
}

long SocketSend(int fd, const void* data, size_t length) {
  const int chunk = static_cast<int>(std::min<size_t>(length, 1 << 30));
  const int n = ::send(Handle(fd), static_cast<const char*>(data), chunk, 0);
  last_error = n < 0 ? WSAGetLastError() : 0;
  return n;
}

long SocketRecv(int fd, void* data, size_t length) {
  const int chunk = static_cast<int>(std::min<size_t>(length, 1 << 30));
  const int n = ::recv(Handle(fd), static_cast<char*>(data), chunk, 0);
  last_error = n < 0 ? WSAGetLastError() : 0;
  return n;
}

long SocketRecvFrom(int fd, void* data, size_t length, bool* truncated, sockaddr* from, size_t* from_length) {
  WSABUF buffer{static_cast<ULONG>(std::min<size_t>(length, 1 << 30)), static_cast<char*>(data)};
  *truncated = false;
  // Each ICMP port unreachable or time exceeded answer to an earlier send leaves one
  // WSAECONNRESET or WSAENETRESET for a later receive; the queue of them is short, and
  // the bound keeps a flood of them from holding this thread.
  for (int resets = 0; resets < 64; ++resets) {
    DWORD received = 0;
    DWORD flags = 0;
    int room = from_length != nullptr ? static_cast<int>(*from_length) : 0;
    if (WSARecvFrom(Handle(fd), &buffer, 1, &received, &flags, from_length != nullptr ? from : nullptr,
                    from_length != nullptr ? &room : nullptr, nullptr, nullptr) == 0) {
      last_error = 0;
      if (from_length != nullptr) *from_length = static_cast<size_t>(room);
      *truncated = (flags & (MSG_TRUNC | MSG_PARTIAL)) != 0;
      return static_cast<long>(received);
    }
    last_error = WSAGetLastError();
    if (last_error == WSAEMSGSIZE) {
      // The buffer holds the datagram's first part; the rest is gone.
      last_error = 0;
      if (from_length != nullptr) *from_length = static_cast<size_t>(room);
      *truncated = true;
      return static_cast<long>(buffer.len);
    }
    if (last_error != WSAECONNRESET && last_error != WSAENETRESET) return -1;
  }
  last_error = WSAEWOULDBLOCK;
  return -1;
}

long SocketSendTo(int fd, const void* data, size_t length, const sockaddr* to, size_t to_length) {
  const int n = ::sendto(Handle(fd), static_cast<const char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 30)),
                         0, to, static_cast<int>(to_length));
  last_error = n < 0 ? WSAGetLastError() : 0;
  return n;
}

Error ListenSocket(int fd, int backlog) {
  if (::listen(Handle(fd), backlog) == 0) return Error();
  last_error = WSAGetLastError();
  return Error::New(WsaText(last_error));
}

bool LastSocketErrorRetry() { return last_error == WSAEWOULDBLOCK || last_error == WSAEINTR; }

std::string LastSocketErrorText() { return last_error ? WsaText(last_error) : ""; }

int LastSocketErrorCode() { return last_error; }

std::string SocketErrorText(int code) { return WsaText(code); }

int PollSocket(int fd, short events, int timeout_ms) {
  WSAPOLLFD p{Handle(fd), events, 0};
  const int rc = ::WSAPoll(&p, 1, timeout_ms);
  // A failed poll keeps its reason for LastSocketErrorText, as errno does on Linux (the
  // TLS layer reports it). A socket shut down or reset reports POLLHUP/POLLERR, which
  // the next call turns into its error.
  if (rc < 0) last_error = WSAGetLastError();
  return rc;
}

void ShutdownSocket(int fd) { ::shutdown(Handle(fd), SD_BOTH); }

bool ShutdownSocketSending(int fd) {
  if (::shutdown(Handle(fd), SD_SEND) == 0) return true;
  last_error = WSAGetLastError();
  return false;
}

void SetNoDelay(int fd) {
  const BOOL on = TRUE;
  (void)::setsockopt(Handle(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

void SetUnsentLowWater(int, int) {}

Error SetKeepAlive(int fd, int period_seconds) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(period_seconds) * 1000;
  settings.keepaliveinterval = static_cast<ULONG>(period_seconds) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(Handle(fd), SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return NetworkError(Sprintf("set keep-alive: %s", WsaText(WSAGetLastError())));
  }
  return Error();
}

Error WaitSocket(const Ctx& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Error err = ctx->Err()) return err;
    auto slice = kWaitSlice;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return NetworkError("i/o timeout", kErrIOTimeout);
      slice = std::min(slice, left);
    }
    const int rc = PollSocket(fd, events, static_cast<int>(slice.count()));
    if (rc < 0) return NetworkError(Sprintf("poll: %s", WsaText(WSAGetLastError())));
    if (rc > 0) return Error();
  }
}

}  // namespace velora
