/*
 * Puts the query filter between a stub resolver and its connection to one DNS server. Dialling
 * takes a literal server address and goes through the bound path, which keeps ownership rules and
 * pinning in one place; writes are then filtered before they reach the socket.
 */
#include "ternwick/physical/classic_dns_conn.h"

#include "internal/netaddr/host_port.h"
#include "internal/netio/io_errors.h"
#include "ternwick/physical/bound_path.h"
#include "ternwick/physical/classic_dns.h"

namespace velora::ternwick::physical {

Result<size_t> classicDNSConn::Write(std::span<const uint8_t> bytes) {
  auto wire = classicDNSWireBytes(bytes, stream_);
  if (!wire.ok()) return wire.error();
  auto n = conn_->Write(*wire);
  if (!n.ok()) return n.error();
  if (*n != wire->size()) return kErrShortWrite;
  // The caller's length is reported because a smaller count would look like a partial write: 42
  // framed bytes may leave as 31.
  return bytes.size();
}

Result<size_t> classicDNSConn::WriteTo(std::span<const uint8_t> bytes, const std::string& address) {
  if (address.empty() || address != conn_->RemoteAddr().ToString()) return kErrDNSPeerDiffers;
  return Write(bytes);
}

Result<std::unique_ptr<classicDNSConn>> dialClassicDNS(const Ctx& ctx, BoundPath& path, const std::string& server,
                                                       uint16_t port, const std::string& network) {
  auto parsed = IPAddr::Parse(server);
  if (!parsed) return kErrDNSPeerDiffers;
  const std::string address = netaddr::JoinHostPort(parsed->addr.is_v6() ? parsed->ToString() : server, port);
  auto conn = path.rawDial(ctx, network, address);
  if (!conn.ok()) return conn.error();
  const bool stream = network == "tcp" || network == "tcp4" || network == "tcp6";
  return std::make_unique<classicDNSConn>(*conn, stream);
}

}  // namespace velora::ternwick::physical
