// The descriptor limit on Linux: RLIMIT_NOFILE, whose soft value a process may raise up
// to the hard one.
#include <sys/resource.h>

#include "ternwick/packetgateway/native_socket_quota.h"

namespace velora::packetgateway {

int64_t raiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur > rlim_t(1) << 20) return int64_t(1) << 20;
  return int64_t(l.rlim_cur);
}

}  // namespace velora::packetgateway
