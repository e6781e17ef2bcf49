// Opening the sockets of LAN pairing: a TCP or UDP connection through a socket control
// (the interface binding) from an optional local address, and a bound listener.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/netaddr/ip_address.h"
#include "internal/lanpair/conn.h"
#include "internal/netio/socket_control.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// `network` is "tcp4", "tcp6", "udp4" or "udp6"; a UDP socket is connected to its peer.
Result<std::shared_ptr<lanpair::PairConn>> DialLANPair(const Ctx& ctx, const std::string& network,
                                                        const netaddr::IPAddr& address, uint16_t port,
                                                        const physicalSocketControl& control,
                                                        const std::optional<netaddr::IPAddr>& local = std::nullopt);
// The raw connected socket of the same (the caller owns it).
Result<int> DialLANPairSocket(const Ctx& ctx, const std::string& network, const netaddr::IPAddr& address,
                              uint16_t port, const physicalSocketControl& control,
                              const std::optional<netaddr::IPAddr>& local = std::nullopt);

// A TCP listener (network "tcp4"/"tcp6") or bound UDP socket ("udp4"/"udp6") on
// address:port, through `control` when given.
Result<int> ListenLANPair(const std::string& network, const netaddr::IPAddr& address, uint16_t port,
                          const physicalSocketControl& control = nullptr);

}  // namespace velora
