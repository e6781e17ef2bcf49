// The keys the proxy's listeners file a sender's socket address under: its address (the
// source filter) and its address with its port (its share of the workers).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "desktop/dns/local_addresses.h"
#include "desktop/dns/sender_counts.h"

namespace velora {

inline bool IsFamily(const sockaddr_storage& peer) { return peer.ss_family == AF_INET || peer.ss_family == AF_INET6; }

// `peer` must be IPv4 or IPv6 (IsFamily).
inline AddressKey KeyOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return AddressKeyV4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr));
  }
  return AddressKeyV6(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr));
}

inline SenderKey SenderOf(const sockaddr_storage& peer) {
  const uint16_t port = peer.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_port
                                                  : reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port;
  return {KeyOf(peer), ntohs(port)};
}

}  // namespace velora
