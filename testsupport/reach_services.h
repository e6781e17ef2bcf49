// Test support: a TCP and a UDP service on one namespace's host, reached from another
// namespace, to see what crosses the machines between them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "testsupport/netns.h"

namespace velora::testsupport {

// Opens a TCP listener and a UDP socket on `port` in `host`, then from `from` connects
// to `address`:`port` and sends one datagram there. Returns the source addresses the
// host saw, "tcp udp", with "none" for a service not reached within `wait_seconds`.
std::string ReachTcpAndUdpServices(const NetNs& host, const NetNs& from, const std::string& address, uint16_t port,
                                   time_t wait_seconds);

}  // namespace velora::testsupport
