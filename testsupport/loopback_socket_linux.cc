/*
 * Implements the loopback socket calls on POSIX sockets, with Linux's flags for close-on-exec.
 * BindLoopback and ConnectLoopback create their sockets through OpenSocket and take addresses from
 * LoopbackPeer; the other functions are thin calls on a descriptor the caller owns.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <utility>

#include "testsupport/loopback_socket.h"

namespace velora::testsupport {

namespace {

int OpenSocket(int type) {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

}  // namespace

std::pair<int, int> internal::BindLoopback(bool listen) {
  const int type = listen ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = OpenSocket(type);
  if (fd < 0) return {-1, 0};
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  const DatagramPeer any = LoopbackPeer(0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(any.address.data()), static_cast<socklen_t>(any.length)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

// accept4, because on Linux an accepted socket does not inherit close-on-exec from its listener.
int AcceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int ConnectLoopback(int port) {
  const int fd = OpenSocket(SOCK_STREAM);
  if (fd < 0) return -1;
  const DatagramPeer to = LoopbackPeer(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(to.address.data()), static_cast<socklen_t>(to.length)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // poll reports errors and hang-ups even though only POLLIN is asked for, so those count as
  // readable; a timeout (0) and a failed poll (-1) give false.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void SetIoTimeout(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500 * 1000 = 500000 us. A zero timeval means no timeout at all.
  const timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

long SendBytes(int fd, const void* data, size_t length) { return ::send(fd, data, length, MSG_NOSIGNAL); }

long ReceiveBytes(int fd, void* data, size_t length) { return ::recv(fd, data, length, 0); }

void ShutdownConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

void CloseConnection(int fd) {
  if (fd >= 0) ::close(fd);
}

long ReceiveDatagram(int fd, void* buffer, size_t size, DatagramPeer* from) {
  // In: the room in address; out: the sender's real length, which SendDatagram needs to answer.
  socklen_t len = from->address.size();
  const long n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(from->address.data()), &len);
  from->length = static_cast<int>(len);
  return n;
}

bool SendDatagram(int fd, const void* data, size_t size, const DatagramPeer& to) {
  return ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(to.address.data()),
                  static_cast<socklen_t>(to.length)) == static_cast<long>(size);
}

}  // namespace velora::testsupport
