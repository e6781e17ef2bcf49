// Sockets of the upstream transports: one connected UDP or TCP socket, bound to a source
// address when asked, with the socket-control hook applied before it connects. Every
// wait is bounded by a deadline and ends early when the context ends.
//
// One file per platform: upstream_socket_linux.cc (POSIX) and upstream_socket_win.cc
// (Winsock). A socket is used by one exchange on one thread at a time; the context's
// cancellation may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/netio/socket_control.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

enum class SocketKind { kUdp, kTcp };

// Returned when a deadline passes before the socket is ready.
inline const Error kErrSocketTimeout = Error::New("i/o timeout");
// A datagram socket's peer port was reported unreachable (an ICMP error, which anyone on
// the path can forge).
inline const Error kErrPortUnreachable = Error::New("connection refused");

// The raw handle as the control hook and curl see it (a file descriptor or a SOCKET).
using SocketHandle = uintptr_t;

// What the control hook is told: "udp4", "tcp6" and so on, and "ip:port" ("[ip]:port").
std::string SocketNetworkName(SocketKind kind, const netaddr::IPAddr& remote);
std::string SocketAddressText(const netaddr::IPAddr& address, uint16_t port);

class UpstreamSocket {
 public:
  // Opens a socket for `remote`, binds it to `local` (port 0) when given, runs `control`
  // on it and connects.
  static Result<std::unique_ptr<UpstreamSocket>> Connect(const Ctx& ctx, SocketKind kind, const netaddr::IPAddr& remote,
                                                         uint16_t port, const std::optional<netaddr::IPAddr>& local,
                                                         const physicalSocketControl& control,
                                                         Clock::time_point deadline);
  // A socket for another library to connect (curl's open-socket hook): opened, bound and
  // controlled, not connected. The caller owns the handle (CloseSocketHandle).
  static Result<SocketHandle> OpenForConnect(SocketKind kind, const netaddr::IPAddr& remote, uint16_t port,
                                             const std::optional<netaddr::IPAddr>& local,
                                             const physicalSocketControl& control);
  ~UpstreamSocket();
  UpstreamSocket(const UpstreamSocket&) = delete;
  UpstreamSocket& operator=(const UpstreamSocket&) = delete;

  // All of `data` (TCP) or one datagram (UDP).
  Error Send(const Ctx& ctx, std::span<const uint8_t> data, Clock::time_point deadline);
  // At least one byte (TCP; 0 at the peer's close) or one datagram (UDP; a datagram
  // longer than `out` fills it and reports out.size() + 1).
  Result<size_t> Receive(const Ctx& ctx, std::span<uint8_t> out, Clock::time_point deadline);
  // Waits until the socket can be read (or written); for layers such as TLS that do
  // their own reads on the handle.
  Error Wait(const Ctx& ctx, bool forWrite, Clock::time_point deadline);
  SocketHandle handle() const { return handle_; }

 private:
  UpstreamSocket(SocketHandle handle, SocketKind kind) : handle_(handle), kind_(kind) {}
  SocketHandle handle_;
  SocketKind kind_;
};

void CloseSocketHandle(SocketHandle handle);

// The primitives each platform file provides; the portable file builds the rest on them.
namespace socketplatform {
// A non-blocking socket of the remote's family.
Result<SocketHandle> Open(SocketKind kind, const netaddr::IPAddr& remote);
// Binds to `local`, port 0.
Error Bind(SocketHandle handle, const netaddr::IPAddr& local);
// Connects, waiting for completion within the deadline and the context.
Error Connect(const Ctx& ctx, SocketHandle handle, const netaddr::IPAddr& remote, uint16_t port, Clock::time_point deadline);
}  // namespace socketplatform

struct SocketPeer {
  netaddr::IPAddr address;
  uint16_t port = 0;
};
// The address and port of a system socket address (sockaddr); nullopt for a family
// other than IPv4 and IPv6.
std::optional<SocketPeer> SocketPeerOf(const void* sockaddrBytes);

// The addresses of `host` (system resolver); `family` 4 or 6 keeps only that family, 0
// keeps both in the resolver's order.
Result<std::vector<netaddr::IPAddr>> ResolveHost(const std::string& host, int family);

}  // namespace velora::dnspolicy
