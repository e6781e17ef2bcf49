/*
 * Reads one datagram and half-closes a socket through a raw descriptor.
 */
#include <sys/socket.h>

#include "ternwick/physical/owned_conn.h"

namespace velora::ternwick::physical {

long receiveDatagram(int fd, std::span<uint8_t> out, bool& truncated) {
  iovec iov{out.data(), out.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // The kernel sets MSG_TRUNC when the datagram was longer than the buffer; after a failed call,
  // flags say nothing.
  truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
  return static_cast<long>(n);
}

bool halfCloseSocket(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

}  // namespace velora::ternwick::physical
