#include "testsupport/loopback_socket.h"

#include <utility>

namespace velora::testsupport {

LoopbackSocket LoopbackSocket::Listen() {
  const auto [fd, port] = internal::BindLoopback(true);
  return LoopbackSocket(fd, port);
}

LoopbackSocket LoopbackSocket::Udp() {
  const auto [fd, port] = internal::BindLoopback(false);
  return LoopbackSocket(fd, port);
}

LoopbackSocket::~LoopbackSocket() { CloseConnection(fd_); }

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    CloseConnection(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

}  // namespace velora::testsupport
