#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {

const short kSocketReadable = POLLIN;
const short kSocketWritable = POLLOUT;

void StartSockets() {}

std::string LookupErrorText(int code) { return gai_strerror(code); }

Result<int> NewSocket(int family, int type) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NetworkError(Sprintf("socket: %s", std::strerror(errno)));
  return fd;
}

bool CloseSocket(int fd) { return fd < 0 || ::close(fd) == 0; }

Error BindSocket(int fd, const sockaddr* address, size_t length) {
  if (::bind(fd, address, static_cast<socklen_t>(length)) != 0) return Error::New(std::strerror(errno));
  return Error();
}

Error ConnectSocket(const Ctx& ctx, int fd, const sockaddr* address, size_t length, Clock::time_point deadline) {
  if (::connect(fd, address, static_cast<socklen_t>(length)) == 0) return Error();
  if (errno != EINPROGRESS) {
    const int code = errno;
    return NetworkErrorWithCode(Sprintf("connect: %s", std::strerror(code)), code);
  }
  if (Error err = WaitSocket(ctx, fd, POLLOUT, deadline)) return err;
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) return NetworkErrorWithCode(Sprintf("connect: %s", std::strerror(so_error)), so_error);
  return Error();
}

long SocketSend(int fd, const void* data, size_t length) { return ::send(fd, data, length, MSG_NOSIGNAL); }

long SocketRecv(int fd, void* data, size_t length) { return ::recv(fd, data, length, 0); }

long SocketRecvFrom(int fd, void* data, size_t length, bool* truncated, sockaddr* from, size_t* from_length) {
  iovec iov{data, length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (from != nullptr && from_length != nullptr) {
    msg.msg_name = from;
    msg.msg_namelen = static_cast<socklen_t>(*from_length);
  }
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  *truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
  if (n >= 0 && from != nullptr && from_length != nullptr) *from_length = msg.msg_namelen;
  return static_cast<long>(n);
}

long SocketSendTo(int fd, const void* data, size_t length, const sockaddr* to, size_t to_length) {
  return ::sendto(fd, data, length, MSG_NOSIGNAL, to, static_cast<socklen_t>(to_length));
}

Error ListenSocket(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return Error::New(std::strerror(errno));
  return Error();
}

bool LastSocketErrorRetry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

std::string LastSocketErrorText() { return errno ? std::strerror(errno) : ""; }

int LastSocketErrorCode() { return errno; }

std::string SocketErrorText(int code) { return std::strerror(code); }

int PollSocket(int fd, short events, int timeout_ms) {
  pollfd pfd{fd, events, 0};
  const int rc = ::poll(&pfd, 1, timeout_ms);
  if (rc < 0 && errno == EINTR) return 0;
  return rc;
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool ShutdownSocketSending(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

void SetNoDelay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void SetUnsentLowWater(int fd, int bytes) {
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
}

Error SetKeepAlive(int fd, int period_seconds) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period_seconds, sizeof(period_seconds)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period_seconds, sizeof(period_seconds)) != 0) {
    return NetworkError(Sprintf("set keep-alive: %s", std::strerror(errno)));
  }
  return Error();
}

// The context's end wakes the poll through an eventfd at once.
Error WaitSocket(const Ctx& ctx, int fd, short events, Clock::time_point deadline) {
  SocketGuard wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return NetworkError(Sprintf("eventfd: %s", std::strerror(errno)));
  const int wake_fd = wake.get();
  ScopedOnDone on_done(ctx, [wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  });
  for (;;) {
    if (Error err = ctx->Err()) return err;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return NetworkError("i/o timeout", kErrIOTimeout);
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) return NetworkError(Sprintf("poll: %s", std::strerror(errno)));
    if (fds[1].revents) continue;  // the context ended: reported at the top
    if (rc > 0 && fds[0].revents) return Error();
  }
}

}  // namespace velora
