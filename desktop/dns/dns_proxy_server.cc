/*
 * Turns a listen text into the one IP and port that ProxyServer::Listen binds, checking the port
 * first so a bad one fails before any name lookup.
 */
#include "desktop/dns/dns_proxy_server.h"

#include "internal/netaddr/host_port.h"
#include "internal/dnspolicy/upstream_socket.h"
#include "internal/runtime/format.h"

namespace velora {

Result<std::pair<netaddr::IPAddr, uint16_t>> ResolveListenAddress(const std::string& address) {
  auto split = netaddr::SplitHostPort(address);
  if (!split) return Error::New("missing port in address");
  const long long port = netaddr::PortNumber(split->port);
  // Port 0 passes, and the kernel picks a free one at bind; "+53" fails the digit test whatever
  // PortNumber returns.
  if (split->port.empty() || port < 0 || port > 65535 ||
      split->port.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("invalid port %q", split->port);
  }
  const std::string host = split->host.empty() ? "0.0.0.0" : split->host;
  if (auto ip = netaddr::ParseIPAddr(host)) return std::make_pair(*ip, static_cast<uint16_t>(port));
  auto resolved = dnspolicy::ResolveHost(host, 0);
  if (!resolved.ok()) return resolved.error();
  // An empty list must stop here because front() needs an element; later addresses are ignored.
  if (resolved->empty()) return Errorf("no addresses for %s", host);
  return std::make_pair(resolved->front(), static_cast<uint16_t>(port));
}

}  // namespace velora
