// The socket calls of the tunnel's dialers, TLS layer and DNS stub that differ between
// POSIX sockets and Winsock, one file per platform (socket_ops_linux.cc,
// socket_ops_win.cc). A socket is an int: a file descriptor, or on Windows the SOCKET
// value (Winsock handles are small kernel handles, so they fit). Sockets are made
// non-blocking and not inherited by child processes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

struct sockaddr;

namespace velora {

// Readiness events of WaitSocket and PollSocket (the poll flags of the platform).
extern const short kSocketReadable;
extern const short kSocketWritable;

// Starts the platform's socket library (Winsock's WSAStartup) once per process; needed
// before name lookups. NewSocket does it itself.
void StartSockets();
// The text of a getaddrinfo failure code.
std::string LookupErrorText(int code);

// A new non-blocking socket (AF_INET/AF_INET6, SOCK_STREAM/SOCK_DGRAM).
Result<int> NewSocket(int family, int type);
// Closes a socket; -1 is ignored. False when the system reports a failure.
bool CloseSocket(int fd);

// Closes the socket unless released.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() { CloseSocket(fd_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Binds; the error text is the system's reason.
Error BindSocket(int fd, const sockaddr* address, size_t length);
// Connects a non-blocking socket, waiting until the deadline or the context's end;
// the error is "connect: <reason>" (a network error carrying the code's cause) or the
// wait's error.
Error ConnectSocket(const Ctx& ctx, int fd, const sockaddr* address, size_t length, Clock::time_point deadline);

// send (never raising SIGPIPE) and recv: the byte count, or -1 with the reason kept for
// LastSocketErrorRetry and LastSocketErrorText on this thread.
long SocketSend(int fd, const void* data, size_t length);
long SocketRecv(int fd, void* data, size_t length);
// One datagram, without waiting: its byte count (at most `length`; `truncated` tells
// that the datagram was longer and its rest is lost), or -1 with the reason kept as
// above. `from` (may be null) receives the sender's address; `from_length` holds its
// room and receives its size. On Windows a reset left by an earlier send's ICMP
// unreachable answer is consumed here, not reported: it belongs to no datagram.
long SocketRecvFrom(int fd, void* data, size_t length, bool* truncated, sockaddr* from, size_t* from_length);
// One datagram to `to`: its byte count, or -1 with the reason kept as above.
long SocketSendTo(int fd, const void* data, size_t length, const sockaddr* to, size_t to_length);
// listen; the error text is the system's reason.
Error ListenSocket(int fd, int backlog);
// Whether the last failed call of this thread only has to wait and try again.
bool LastSocketErrorRetry();
// The reason of the last failed call of this thread; "" when there was none.
std::string LastSocketErrorText();
// The system's code of the last failed call of this thread (errno, or the WSA code);
// 0 when there was none.
int LastSocketErrorCode();
// The system's text of a code of LastSocketErrorCode.
std::string SocketErrorText(int code);

// One wait for `events`: >0 ready, 0 timed out, <0 failed (interruptions count as 0).
int PollSocket(int fd, short events, int timeout_ms);
// Shuts both directions down, which wakes threads waiting on the socket.
void ShutdownSocket(int fd);
// Shuts the sending direction down (the peer reads the end); false with the reason kept.
bool ShutdownSocketSending(int fd);
// TCP_NODELAY (best effort).
void SetNoDelay(int fd);
// TCP_NOTSENT_LOWAT (best effort; nothing on Windows, which has no such option): the
// socket takes more only while fewer than `bytes` of what it holds are still unsent, so
// data waits where its sender can still reorder or drop it, not in a deep kernel buffer.
void SetUnsentLowWater(int fd, int bytes);
// TCP keep-alive probes after `period_seconds` of silence and every `period_seconds`.
Error SetKeepAlive(int fd, int period_seconds);

}  // namespace velora
