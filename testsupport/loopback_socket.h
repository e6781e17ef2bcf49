// Blocking sockets on 127.0.0.1 for the servers and peers that tests run in-process, on
// both platforms (POSIX sockets; Winsock, started on first use). Sockets are ints as in
// the product's socket layer (a Winsock SOCKET value fits). Nothing here reaches any
// address but the loopback one.
//
// On Linux the first socket also ignores SIGPIPE for the process: OpenSSL's socket BIO
// writes without MSG_NOSIGNAL, and test servers write to clients that may be gone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velora::testsupport {

namespace internal {
// A TCP listener or a UDP socket bound to 127.0.0.1 at a free port, and the port;
// {-1, 0} on failure. In the platform's file.
std::pair<int, int> BindLoopback(bool listen);
}  // namespace internal

// A socket bound to 127.0.0.1 at a free port, closed with the object. Movable.
class LoopbackSocket {
 public:
  // A TCP listener (its backlog holds 16 connections) or a UDP socket; valid() says
  // whether it was made.
  static LoopbackSocket Listen();
  static LoopbackSocket Udp();

  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;

  bool valid() const { return fd_ != -1; }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  LoopbackSocket(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// The next connection waiting on a listener, blocking, not inherited by child
// processes; -1 on failure.
int AcceptConnection(int listener);
// A blocking TCP connection to 127.0.0.1:`port`, not inherited by child processes; -1
// when it cannot be made.
int ConnectLoopback(int port);
// Whether `fd` has something to read (a listener: a connection waits), the peer closed,
// or the socket failed, within `timeout`.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);
// Blocking receives and sends on `fd` fail after `timeout` (a backstop against a peer
// that stalls; a timed-out socket is only good for closing on Windows).
void SetIoTimeout(int fd, std::chrono::milliseconds timeout);
// send, never raising SIGPIPE, and recv: the count sent or received, or -1.
long SendBytes(int fd, const void* data, size_t length);
long ReceiveBytes(int fd, void* data, size_t length);
// Shuts both directions down: the peer reads the end of the stream, or a reset.
void ShutdownConnection(int fd);
// Closes an accepted connection; -1 is ignored.
void CloseConnection(int fd);

// Where a datagram came from, to answer it.
struct DatagramPeer {
  alignas(8) std::array<uint8_t, 128> address{};  // a sockaddr of the platform
  int length = 0;
};
// 127.0.0.1:`port` as the destination of datagrams.
DatagramPeer LoopbackPeer(int port);
// One datagram (blocking): its size, or -1.
long ReceiveDatagram(int fd, void* buffer, size_t size, DatagramPeer* from);
// Sends one datagram to `to`: whether all of it left.
bool SendDatagram(int fd, const void* data, size_t size, const DatagramPeer& to);

}  // namespace velora::testsupport
