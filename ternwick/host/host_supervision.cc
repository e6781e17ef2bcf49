// The host's supervision task: the long-lived watch over the runtime that starts with
// the host and ends with the host's token.
#include "ternwick/host/network_exit_host.h"

namespace velora::ternwick::host {

void networkExitHost::supervise() {
  // Nothing to watch yet beyond the host's own life: shutdown waits for this task.
  (void)ctx_->Wait();
}

}  // namespace velora::ternwick::host
