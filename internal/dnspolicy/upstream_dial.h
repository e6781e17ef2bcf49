// Connecting to an upstream server: the bootstrap address instead of name resolution,
// the source address to bind, the control hook, and for a named host with distinct IPv4
// and IPv6 sources, IPv4 first and IPv6 only when IPv4 fails.
//
// Stateless; any thread may call any function.
#pragma once

#include <memory>
#include <optional>

#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/upstream_server.h"
#include "internal/dnspolicy/upstream_socket.h"

namespace velora::dnspolicy {

inline const Error kErrInvalidBindAddress = Error::New("invalid DNS upstream bind address");
inline const Error kErrInvalidBootstrapAddress = Error::New("invalid DNS upstream bootstrap address");

// The source to bind: nullopt for an empty text; kErrInvalidBindAddress for a text that
// is not an address or is 0.0.0.0 or ::.
Result<std::optional<netaddr::IPAddr>> upstreamBindAddress(const std::string& bindAddr);
// The bootstrap address: nullopt for an empty text; kErrInvalidBootstrapAddress for one
// that is not an address or is unspecified or multicast.
Result<std::optional<netaddr::IPAddr>> upstreamBootstrapAddress(const std::string& bootstrap);

// A connected socket to the server's Addr (host:port).
Result<std::unique_ptr<UpstreamSocket>> dialUpstream(const Ctx& ctx, const UpstreamServerSettings& server,
                                                     SocketKind kind, Clock::time_point deadline);

}  // namespace velora::dnspolicy
