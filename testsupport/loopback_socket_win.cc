/*
 * Implements the loopback socket calls on Winsock. Sockets travel as int: Handle turns them back
 * into SOCKET, and INVALID_SOCKET becomes -1 on the way out. BindLoopback and ConnectLoopback go
 * through OpenSocket, which starts Winsock, so one of them has to come before the calls that work
 * on a descriptor.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <utility>

#include "testsupport/loopback_socket.h"

namespace velora::testsupport {
namespace {

// Goes through unsigned so that a value above 0x7fffffff, negative as an int, is zero-extended and
// not sign-extended: -2 becomes 0xfffffffe on 64-bit Windows.
SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

SOCKET OpenSocket(int type) {
  // Winsock answers every call with WSANOTINITIALISED until the process has started it.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  // The timeouts that SetIoTimeout sets need a socket made with the overlapped flag.
  return WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

std::pair<int, int> internal::BindLoopback(bool listen) {
  const int type = listen ? SOCK_STREAM : SOCK_DGRAM;
  const SOCKET s = OpenSocket(type);
  if (s == INVALID_SOCKET) return {-1, 0};
  const DatagramPeer any = LoopbackPeer(0);
  sockaddr_in addr{};
  int len = sizeof(addr);
  if (::bind(s, reinterpret_cast<const sockaddr*>(any.address.data()), any.length) != 0 ||
      (type == SOCK_STREAM && ::listen(s, 16) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return {-1, 0};
  }
  return {static_cast<int>(s), ntohs(addr.sin_port)};
}

// Accepted sockets take the listener's attributes, non-inheritance included.
int AcceptConnection(int listener) {
  const SOCKET s = ::accept(Handle(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int ConnectLoopback(int port) {
  const SOCKET s = OpenSocket(SOCK_STREAM);
  if (s == INVALID_SOCKET) return -1;
  const DatagramPeer to = LoopbackPeer(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(to.address.data()), to.length) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{Handle(fd), POLLRDNORM, 0};
  // Errors and hang-ups are reported without being asked for and count as readable; SOCKET_ERROR
  // is -1 and gives false, as a timeout's 0 does.
  return ::WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void SetIoTimeout(int fd, std::chrono::milliseconds timeout) {
  // Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval; 0 means no timeout.
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(Handle(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
  ::setsockopt(Handle(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

long SendBytes(int fd, const void* data, size_t length) {
  return ::send(Handle(fd), static_cast<const char*>(data), static_cast<int>(length), 0);
}

long ReceiveBytes(int fd, void* data, size_t length) {
  return ::recv(Handle(fd), static_cast<char*>(data), static_cast<int>(length), 0);
}

void ShutdownConnection(int fd) { ::shutdown(Handle(fd), SD_BOTH); }

void CloseConnection(int fd) {
  // Compares with -1 only: other negative ints can be real handles, as Handle allows for.
  if (fd != -1) ::closesocket(Handle(fd));
}

long ReceiveDatagram(int fd, void* buffer, size_t size, DatagramPeer* from) {
  int len = static_cast<int>(from->address.size());
  // A datagram larger than size fails here with -1 (WSAEMSGSIZE), while Linux cuts it and returns
  // the length of the part kept.
  const int n = ::recvfrom(Handle(fd), static_cast<char*>(buffer), static_cast<int>(size), 0,
                           reinterpret_cast<sockaddr*>(from->address.data()), &len);
  from->length = len;
  return n;
}

bool SendDatagram(int fd, const void* data, size_t size, const DatagramPeer& to) {
  return ::sendto(Handle(fd), static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(to.address.data()), to.length) == static_cast<int>(size);
}

}  // namespace velora::testsupport
