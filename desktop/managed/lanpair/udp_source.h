// Datagrams of a loopback UDP listener with the address and port they came from, for
// answering each local conversation from the same socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velora {

struct UdpSource {
  alignas(8) std::array<uint8_t, 128> address{};  // a sockaddr of the platform
  int length = 0;
};

// One datagram: its length, or -1 (LastSocketErrorRetry says whether to wait); a
// datagram longer than `size` is cut to it.
long ReceiveUdpFrom(int fd, uint8_t* buffer, size_t size, UdpSource* from);
// One datagram to `to`: its length, or -1.
long SendUdpTo(int fd, const uint8_t* data, size_t size, const UdpSource& to);
// Whether the source is a loopback address (127.0.0.0/8, ::1, or IPv4-mapped loopback).
bool IsLoopbackSource(const UdpSource& source);
// The address and port as a table key.
std::string SourceKey(const UdpSource& source);

}  // namespace velora
