// Windows has no per-process descriptor limit to raise for sockets; the quota keeps the
// number the exit is sized for.
#include "ternwick/packetgateway/native_socket_quota.h"

namespace velora::packetgateway {

int64_t raiseDescriptorLimit() { return 16'384; }

}  // namespace velora::packetgateway
