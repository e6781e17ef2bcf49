/*
 * Converts addresses between text and network-order bytes with inet_pton and inet_ntop.
 */
#include "ternwick/netstack/address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace velora::netstack {

Address Address::Parse(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.len = 16;
  }
  return a;
}

std::string Address::ToString() const {
  // Zeroed so that an address with len 0, which matches neither case below, comes out as an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace velora::netstack
