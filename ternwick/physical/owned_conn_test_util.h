// A connected loopback pair whose client side is an owned connection, for tests of the
// socket operations of the path's connections. Linux only.
#pragma once

#include <memory>

#include "ternwick/physical/owned_conn.h"

namespace velora::ternwick::physical {

class LoopbackPair {
 public:
  // SOCK_STREAM or SOCK_DGRAM; the server end is `peer()` (stream) or `server()` (the
  // bound datagram socket).
  explicit LoopbackPair(int type);
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  int peer() const { return peer_; }
  int server() const { return listen_; }
  std::shared_ptr<ownedConn> conn;

 private:
  int listen_ = -1, peer_ = -1;
};

}  // namespace velora::ternwick::physical
