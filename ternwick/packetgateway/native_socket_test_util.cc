/*
 * Provides native connections over real Linux sockets for tests. The dialer parses an address,
 * opens a socket, optionally inside a network namespace, and connects it within the context's
 * deadline. The resulting connection, like one wrapped around an existing descriptor, makes
 * non-blocking calls and polls in short slices when they would block. Closing and deadlines work
 * through atomics that the polling loop reads again on each round, so another thread can end a
 * waiting call.
 */
#include "ternwick/packetgateway/native_socket_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

using Clock = std::chrono::steady_clock;

Error sysError(const char* what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

// Returns the length of the address form used, which connect needs. The port is converted to
// network byte order, while the address bytes are copied unchanged.
socklen_t toSockaddr(const Target& t, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (t.addr.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(t.port);
    std::memcpy(&s->sin_addr, t.addr.bytes.data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(t.port);
  std::memcpy(&s->sin6_addr, t.addr.bytes.data(), 16);
  return sizeof *s;
}

Target fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return Target{Address::V4({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4}), ntohs(s->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    return Target{Address::V6({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16}), ntohs(s->sin6_port)};
  }
  // An address of another family, including one left zeroed, gives an empty Target.
  return Target{};
}

// Waits until fd is ready for `events`, the deadline passes or the connection closes.
// The deadline is read again on every round, so a new one affects a waiting call.
Error waitReady(int fd, short events, const std::atomic<Clock::time_point>& deadlineRef,
                const std::atomic<bool>& closed) {
  for (;;) {
    if (closed) return sysError("wait", EBADF);
    const Clock::time_point deadline = deadlineRef.load();
    // Polling lasts at most 50 ms at a time, which bounds how late a close or a changed deadline
    // is noticed.
    int timeout = 50;
    if (deadline != Clock::time_point{}) {
      // Whole milliseconds are used, so with 0.9 ms left the result is 0 and the deadline counts
      // as reached.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kErrDeadline;
      timeout = int(std::min<int64_t>(left, 50));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0) return Error();
    if (r < 0 && errno != EINTR) return sysError("poll", errno);
  }
}

bool pastDeadline(const std::atomic<Clock::time_point>& deadline) {
  const Clock::time_point d = deadline.load();
  return d != Clock::time_point{} && Clock::now() >= d;
}

// Owns the descriptor from construction to destruction. Close only marks the connection and shuts
// the socket down, so the descriptor number cannot be reused while another thread is still inside
// a call on it.
class socketConn : public NativeConn,
                   public HalfCloser,
                   public BufferSetter,
                   public MessageReader,
                   public RawSocketAccess {
 public:
  socketConn(int fd, ConnKind kind, Target remote) : fd_(fd), kind_(kind), remote_(remote) {}
  ~socketConn() override { ::close(fd_); }

  // Both directions try the call first and wait only when it would block: a busy
  // connection costs one system call per read or write, not two.
  Result<size_t> Read(std::span<uint8_t> out) override {
    for (bool wait = false;; wait = true) {
      if (closed_) return sysError("wait", EBADF);
      if (wait) {
        if (Error e = waitReady(fd_, POLLIN, readDeadline_, closed_)) return e;
      } else if (pastDeadline(readDeadline_)) {
        // The first round does not go through waitReady, so the deadline is checked here;
        // otherwise a read with data ready would succeed after its deadline.
        return kErrDeadline;
      }
      ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
      // A result of 0 is an empty datagram on a datagram socket but the end of stream on a stream.
      // Shutdown by Close also makes recv return 0, so closed_ decides whether that is reported as
      // an error.
      if (n > 0 || (n == 0 && kind_ == ConnKind::kDatagram && !closed_)) return size_t(n);
      if (n == 0) return closed_ ? sysError("read", EBADF) : kErrEndOfStream;
      if (errno == EAGAIN || errno == EINTR) continue;
      return mapError("read", errno);
    }
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    bool wait = false;
    // A stream keeps sending until all data is accepted. The second condition lets empty data
    // enter the loop once, so that an empty datagram can be sent.
    while (done < data.size() || (data.empty() && done == 0)) {
      if (closed_) return sysError("wait", EBADF);
      if (wait) {
        if (Error e = waitReady(fd_, POLLOUT, writeDeadline_, closed_)) return e;
      } else if (pastDeadline(writeDeadline_)) {
        return kErrDeadline;
      }
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        // Only a full send buffer needs a wait; an interrupted call is tried again at once.
        wait = errno == EAGAIN;
        if (errno == EAGAIN || errno == EINTR) continue;
        return mapError("write", errno);
      }
      wait = false;
      done += size_t(n);
      // A datagram goes out in one call, so there is no remainder to send. Empty data must stop
      // here too, as done stays 0.
      if (kind_ == ConnKind::kDatagram || data.empty()) break;
    }
    return done;
  }
  void SetReadDeadline(TimePoint t) override { readDeadline_ = t; }
  void SetWriteDeadline(TimePoint t) override { writeDeadline_ = t; }
  void Close() override {
    // The exchange lets only the first caller shut the socket down. The flag is set before that,
    // so a call woken by the shutdown sees it.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }
  ConnKind Kind() const override { return kind_; }
  Target RemoteAddr() const override { return remote_; }
  Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return sysError("shutdown", errno);
    return Error();
  }
  Error SetReadBuffer(int bytes) override { return setInt(SOL_SOCKET, SO_RCVBUF, bytes); }
  Error SetWriteBuffer(int bytes) override { return setInt(SOL_SOCKET, SO_SNDBUF, bytes); }
  Result<MessageRead> ReadMsgUDP(std::span<uint8_t> out) override {
    for (;;) {
      if (Error e = waitReady(fd_, POLLIN, readDeadline_, closed_)) return e;
      sockaddr_storage from{};
      iovec iov{out.data(), out.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        // Readiness from poll can be gone by the time recvmsg runs, so the loop waits again under
        // the same deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        return mapError("recvmsg", errno);
      }
      if (closed_) return sysError("recvmsg", EBADF);
      // The flags are passed on, as MSG_TRUNC there is how a datagram larger than the buffer
      // shows. No control buffer is supplied, hence 0.
      return MessageRead{size_t(n), 0, msg.msg_flags, fromSockaddr(from)};
    }
  }
  Error Control(const std::function<Error(intptr_t)>& fn) override { return fn(fd_); }

 private:
  Error setInt(int level, int name, int value) {
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) return sysError("setsockopt", errno);
    return Error();
  }
  static Error mapError(const char* what, int err) {
    if (err == EMSGSIZE) return kErrMessageTooLong;
    return sysError(what, err);
  }

  const int fd_;
  const ConnKind kind_;
  const Target remote_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> readDeadline_{TimePoint{}}, writeDeadline_{TimePoint{}};
};

std::optional<Target> parseAddress(const std::string& text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
  // splits into "[::1]" and 443, and the brackets are then removed.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Address a = Address::Parse(host);
  if (a.len == 0) return std::nullopt;
  return Target{a, uint16_t(std::stoi(text.substr(colon + 1)))};
}

Result<std::shared_ptr<NativeConn>> dialSocket(const Ctx& ctx, const std::string& network, const Target& target,
                                               const testsupport::NetNs* ns) {
  // Names beginning with "tcp", such as "tcp4", give a stream; others give a datagram socket.
  const bool stream = network.rfind("tcp", 0) == 0;
  int fd = -1;
  int err = 0;
  auto open = [&] {
    fd = ::socket(target.addr.is_v4() ? AF_INET : AF_INET6, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) err = errno;
  };
  // A socket stays in the namespace it was created in, so only its creation has to run inside.
  if (ns) {
    if (Error e = ns->RunInside(open)) return e;
  } else {
    open();
  }
  if (fd < 0) return sysError("socket", err);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(target, ss);
  // The non-blocking connect of a stream normally reports EINPROGRESS, which is no failure; its
  // outcome is read further down.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    // Saved before close, which may change errno.
    err = errno;
    ::close(fd);
    return sysError("connect", err);
  }
  // The connection owns the descriptor from here, so the early returns below close it too.
  auto conn = std::make_shared<socketConn>(fd, stream ? ConnKind::kStream : ConnKind::kDatagram, target);
  if (stream) {
    std::atomic<bool> never{false};
    auto deadline = ctx->Deadline().value_or(Clock::now() + std::chrono::seconds(10));
    for (;;) {
      if (ctx->Done()) return ctx->Err();
      // Waiting in slices of 50 ms lets a cancelled context be noticed before the full deadline.
      // Running out of a slice just starts the next round.
      std::atomic<Clock::time_point> slice{std::min(deadline, Clock::now() + std::chrono::milliseconds(50))};
      Error e = waitReady(fd, POLLOUT, slice, never);
      if (!e) break;
      if (Clock::now() >= deadline) return kErrDeadline;
    }
    // Being writable only means that the connect has finished. SO_ERROR tells whether it
    // succeeded, for example 0 or ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return sysError("connect", soerr);
  }
  return std::shared_ptr<NativeConn>(conn);
}

}  // namespace

// The returned function keeps the ns pointer, so the namespace must outlive it. Null dials from
// the current namespace.
DialFunc SocketDialer(const testsupport::NetNs* ns) {
  return [ns](const Ctx& ctx, const std::string& network,
              const std::string& address) -> Result<std::shared_ptr<NativeConn>> {
    std::optional<Target> target = parseAddress(address);
    if (!target) return kErrPacketRejected;
    return dialSocket(ctx, network, *target, ns);
  };
}

// Takes ownership of fd, which is closed when the last reference to the connection goes.
std::shared_ptr<NativeConn> WrapSocket(int fd, ConnKind kind, Target remote) {
  return std::make_shared<socketConn>(fd, kind, remote);
}

}  // namespace velora::packetgateway
