// The fixed TCP send profiles of a gateway without a resource profile: the send buffer
// each flow gets when it is created, the largest size the stack may hold, and the extra
// reservation a larger buffer costs (its bytes in the stack and on the link). Pure values.
#pragma once

#include <cstdint>

#include "ternwick/packetgateway/limits.h"

namespace velora::packetgateway {

inline constexpr int64_t kDefaultTCPBuffer = 131'072;

struct tcpSendProfileSizes {
  int64_t target = kDefaultTCPBuffer;    // the send buffer a flow is given
  int64_t stackMax = kDefaultTCPBuffer;  // the stack's largest send buffer
  int64_t extra = 0;                     // reserved beside the flow's base
  bool automatic = false;                // the stack sizes the buffer itself
};

// The sizes of profile p (0 to 4); an invalid profile gives profile 0's.
tcpSendProfileSizes sendProfileSizes(TCPSendProfile p);

}  // namespace velora::packetgateway
