// The sockets of LAN pairing: the control that binds a socket to one interface by its
// index, and the bounded accept loop of a pairing or loopback listener.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/netio/socket_control.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// Binds each socket to interface `index` (Windows: the unicast-interface options; Linux
// the same options, both in network byte order). Only "tcp4", "udp4", "tcp6" and "udp6"
// are admitted, so every caller names the family.
physicalSocketControl lanPairInterfaceControl(int64_t index);

// Most connections one listener serves at a time; the excess is closed at once.
inline constexpr int kLANPairMaxHandlers = 64;
// Most connections of one source address that may wait for their peer to authenticate.
inline constexpr int kLANPairMaxUnauthenticatedPerSource = 8;

// Handles one accepted connection (a non-blocking socket the handler owns and closes).
// On a listener whose peers authenticate, the handler calls `authenticated` once the
// peer has proved its key; until then the loop may end the handler's context to make
// room for a newer connection.
using LANPairHandler = std::function<void(const Ctx& ctx, int fd, const std::function<void()>& authenticated)>;

// Whether a listener's peers prove who they are before they are served. Without that
// proof anyone who can connect could hold every slot, so such a listener keeps at most
// kLANPairMaxUnauthenticatedPerSource unauthenticated connections per source (a new one
// replaces that source's oldest) and, when full, closes its oldest unauthenticated
// connection to admit a new one.
enum class LANPairPeers { kTrusted, kAuthenticate };

// Accepts on `listener` (taken over) until stopped. The returned stop function cancels
// the handlers' context, closes the listener and returns once the accept thread and
// every handler have ended.
std::function<void()> serveLANPairTCP(int listener, LANPairHandler handler,
                                      LANPairPeers peers = LANPairPeers::kTrusted);

// Accepts one connection of a listener (blocking; ends with an error once the listener
// is shut down), as a non-blocking socket that child processes do not inherit. `source`
// receives the remote address bytes (IPv4-mapped addresses unmapped), empty when unknown.
Result<int> AcceptLANPairConnection(int listener, std::string* source);
// The address bytes of a socket address (sockaddr_in or sockaddr_in6), IPv4-mapped
// addresses unmapped; empty for another family.
std::string LANPairSourceOf(const void* socket_address);
// Wakes an accept in progress and makes further accepts fail; CloseLANPairListener
// releases the listener once its accept thread has ended.
void ShutdownLANPairListener(int listener);
void CloseLANPairListener(int listener);

}  // namespace velora
