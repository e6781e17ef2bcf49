// Socket addresses of the upstream sockets, shared by the POSIX and the Winsock socket
// files: both systems lay out sockaddr_in and sockaddr_in6 alike. Include after the
// platform's socket headers.
//
// Stateless; any thread may call any function.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/dnspolicy/upstream_socket.h"

namespace velora::dnspolicy::socketaddr {

// Fills `out` for address and port; returns the length to pass to bind or connect.
inline int ToSockaddr(const netaddr::IPAddr& address, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (address.is4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
  if (!address.zone.empty()) sa->sin6_scope_id = if_nametoindex(address.zone.c_str());
  return static_cast<int>(sizeof(sockaddr_in6));
}

inline std::optional<SocketPeer> PeerOf(const void* sockaddrBytes) {
  const auto* sa = static_cast<const sockaddr*>(sockaddrBytes);
  SocketPeer peer;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = static_cast<const sockaddr_in*>(sockaddrBytes);
    peer.address.is4 = true;
    std::memcpy(peer.address.bytes.data(), &in4->sin_addr, 4);
    peer.port = ntohs(in4->sin_port);
    return peer;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddrBytes);
    std::memcpy(peer.address.bytes.data(), &in6->sin6_addr, 16);
    peer.port = ntohs(in6->sin6_port);
    return peer;
  }
  return std::nullopt;
}

// The distinct addresses of a resolver answer, in its order.
inline std::vector<netaddr::IPAddr> AddressesOf(const addrinfo* list) {
  std::vector<netaddr::IPAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto peer = PeerOf(ai->ai_addr);
    if (!peer) continue;
    const netaddr::IPAddr& a = peer->address;
    if (std::find_if(out.begin(), out.end(), [&](const netaddr::IPAddr& b) { return b.bytes == a.bytes && b.is4 == a.is4; }) ==
        out.end()) {
      out.push_back(a);
    }
  }
  return out;
}

// The hints of a lookup of one family (4 or 6) or both (0).
inline addrinfo LookupHints(int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

}  // namespace velora::dnspolicy::socketaddr
