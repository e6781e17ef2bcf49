// A target from its texts, for the tests of the protocol.
#pragma once

#include "internal/lanpair/target.h"

namespace velora::lanpair {

inline Target TestTarget(const char* protocol, const char* address, uint16_t port) {
  Target t;
  t.Protocol = protocol;
  t.Address = *netaddr::ParseIPAddr(address);
  t.Port = port;
  return t;
}

}  // namespace velora::lanpair
