/*
 * Builds the portable half of the upstream sockets from the per-platform open, bind and connect
 * primitives. Connect and OpenForConnect share one path that opens, binds and then runs the
 * control hook; only Connect goes on to connect and wrap the handle in an owning object. Until
 * that shared path succeeds it owns the raw handle itself and closes it on each failure after
 * opening.
 */
#include "internal/dnspolicy/upstream_socket.h"

#include <string>

#include "internal/netaddr/host_port.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {

namespace {

Result<SocketHandle> OpenBound(SocketKind kind, const netaddr::IPAddr& remote, uint16_t port, const std::optional<netaddr::IPAddr>& local,
                               const physicalSocketControl& control) {
  // Checked before a socket exists, so this refusal leaves nothing to close.
  if (local && local->is4 != remote.is4) return Error::New("source and destination address families differ");
  auto handle = socketplatform::Open(kind, remote);
  if (!handle.ok()) return handle.error();
  if (local) {
    if (Error err = socketplatform::Bind(*handle, *local)) {
      CloseSocketHandle(*handle);
      return Errorf("bind %s: %w", netaddr::FormatIPAddr(*local), err);
    }
  }
  if (control) {
    if (Error err = control(SocketNetworkName(kind, remote), SocketAddressText(remote, port), *handle)) {
      CloseSocketHandle(*handle);
      return err;
    }
  }
  return *handle;
}

}  // namespace

Result<std::unique_ptr<UpstreamSocket>> UpstreamSocket::Connect(const Ctx& ctx, SocketKind kind, const netaddr::IPAddr& remote,
                                                                uint16_t port, const std::optional<netaddr::IPAddr>& local,
                                                                const physicalSocketControl& control,
                                                                Clock::time_point deadline) {
  auto handle = OpenBound(kind, remote, port, local, control);
  if (!handle.ok()) return handle.error();
  // Wrapped before connecting, so that a failed, timed-out or cancelled connect closes the handle
  // through the destructor when sock goes out of scope.
  std::unique_ptr<UpstreamSocket> sock(new UpstreamSocket(*handle, kind));
  if (Error err = socketplatform::Connect(ctx, *handle, remote, port, deadline)) return err;
  return sock;
}

Result<SocketHandle> UpstreamSocket::OpenForConnect(SocketKind kind, const netaddr::IPAddr& remote, uint16_t port,
                                                    const std::optional<netaddr::IPAddr>& local,
                                                    const physicalSocketControl& control) {
  return OpenBound(kind, remote, port, local, control);
}

UpstreamSocket::~UpstreamSocket() { CloseSocketHandle(handle_); }

std::string SocketNetworkName(SocketKind kind, const netaddr::IPAddr& remote) {
  std::string name = kind == SocketKind::kUdp ? "udp" : "tcp";
  // An address for which Is4In6 holds is named as IPv4 too, though Open picks the socket family by
  // is4 alone.
  name += remote.is4 || remote.Is4In6() ? "4" : "6";
  return name;
}

std::string SocketAddressText(const netaddr::IPAddr& address, uint16_t port) {
  return netaddr::JoinHostPort(netaddr::FormatIPAddr(address), port);
}

}  // namespace velora::dnspolicy
