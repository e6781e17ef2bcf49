// The sockets of LAN pairing: the control that binds a socket to one interface by its
// index, and the bounded accept loop of a pairing or loopback listener.
#pragma once

#include <cstdint>
#include <functional>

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

// Handles one accepted connection (a non-blocking socket the handler owns and closes).
using LANPairHandler = std::function<void(const Ctx& ctx, int fd)>;

// Accepts on `listener` (taken over) until stopped. The returned stop function cancels
// the handlers' context, closes the listener and returns once the accept thread and
// every handler have ended.
std::function<void()> serveLANPairTCP(int listener, LANPairHandler handler);

// Accepts one connection of a listener (blocking; ends with an error once the listener
// is shut down), as a non-blocking socket that child processes do not inherit.
Result<int> AcceptLANPairConnection(int listener);
// Wakes an accept in progress and makes further accepts fail; CloseLANPairListener
// releases the listener once its accept thread has ended.
void ShutdownLANPairListener(int listener);
void CloseLANPairListener(int listener);

}  // namespace velora
