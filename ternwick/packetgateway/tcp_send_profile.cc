#include "ternwick/packetgateway/tcp_send_profile.h"

namespace velora::packetgateway {

tcpSendProfileSizes sendProfileSizes(TCPSendProfile p) {
  tcpSendProfileSizes s;
  switch (p) {
    case 1: s.target = 262'144, s.stackMax = 524'288; break;
    case 2: s.target = s.stackMax = 524'288; break;
    case 3: s.target = s.stackMax = 524'288, s.automatic = true; break;
    case 4: s.target = s.stackMax = 1'048'576; break;
    default: break;
  }
  // Twice the growth over the default: once in the stack, once queued toward the client.
  if (s.target > kDefaultTCPBuffer) s.extra = 2 * (s.target - kDefaultTCPBuffer);
  return s;
}

}  // namespace velora::packetgateway
