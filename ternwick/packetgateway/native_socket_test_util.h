// Test support: native connections over Linux sockets and a dial function that opens
// them, optionally inside a network namespace the test made. The exit's own dial on
// the physical path comes with the network exit; tests of the gateway use this one.
#pragma once

#include <memory>
#include <string>

#include "ternwick/packetgateway/config.h"
#include "testsupport/netns.h"

namespace velora::packetgateway {

// Opens "tcp4/tcp6/udp4/udp6" connections to "addr:port" / "[v6]:port". With a
// namespace the socket is created inside it. Honours ctx's deadline for TCP connects.
DialFunc SocketDialer(const testsupport::NetNs* ns = nullptr);

// Wraps a connected socket (the connection owns fd).
std::shared_ptr<NativeConn> WrapSocket(int fd, ConnKind kind, Target remote);

}  // namespace velora::packetgateway
