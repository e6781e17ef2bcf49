/*
 * Holds the platform-independent part of the loopback sockets: LoopbackSocket takes over the
 * descriptor and port that BindLoopback made and closes the descriptor through CloseConnection,
 * and LoopbackPeer builds the address used for binding, connecting and sending.
 */
#include "testsupport/loopback_socket.h"

// sockaddr_in and the byte-order calls are the same in both socket APIs.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <cstring>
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

// The source is left with -1 and port 0, so its destructor closes nothing and the descriptor has
// one owner.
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

// Address and port go in network byte order; BindLoopback passes port 0 to let the system choose.
DatagramPeer LoopbackPeer(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  DatagramPeer peer;
  std::memcpy(peer.address.data(), &addr, sizeof(addr));
  peer.length = sizeof(addr);
  return peer;
}

}  // namespace velora::testsupport
