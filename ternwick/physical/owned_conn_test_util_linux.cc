/*
 * Builds a connected loopback pair in one thread, with the client end wrapped as the connection
 * under test.
 */
#include "ternwick/physical/owned_conn_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velora::ternwick::physical {

LoopbackPair::LoopbackPair(int type) {
  listen_ = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The bind left port 0, so the kernel chose a free one; reading it back gives connect its
  // target.
  socklen_t len = sizeof sa;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  if (type == SOCK_STREAM) ::listen(listen_, 1);
  const int fd = ::socket(AF_INET, type, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The listen backlog lets the earlier connect finish before this accept, so no second thread is
  // needed.
  if (type == SOCK_STREAM) peer_ = ::accept(listen_, nullptr, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // as a path's sockets are
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const auto lo = netstack::Address::Parse("127.0.0.1");
  const packetgateway::Target l{lo, ntohs(local.sin_port)}, r{lo, ntohs(sa.sin_port)};
  if (type == SOCK_STREAM) {
    conn = std::make_shared<ownedConn>(fd, packetgateway::ConnKind::kStream, l, r, std::weak_ptr<connOwner>());
  } else {
    conn = std::make_shared<ownedDatagram>(fd, packetgateway::ConnKind::kDatagram, l, r, std::weak_ptr<connOwner>());
  }
}

// The client descriptor was handed to conn and is not closed here; peer_ stays -1 for datagram
// pairs.
LoopbackPair::~LoopbackPair() {
  if (peer_ >= 0) ::close(peer_);
  ::close(listen_);
}

}  // namespace velora::ternwick::physical
