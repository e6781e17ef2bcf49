#include "desktop/gui/gui_session.h"

namespace velora {

const Error errNetworkRecoveryPending = Error::New("network recovery is still pending");

bool onlyNetworkRecoveryPending(const Error& err) {
  if (!err) return false;
  // A joined error counts only when every part is a pending recovery.
  const std::vector<Error>& parts = err.causes();
  if (parts.size() < 2) return err.Is(errNetworkRecoveryPending);
  for (const Error& part : parts) {
    if (!onlyNetworkRecoveryPending(part)) return false;
  }
  return true;
}

}  // namespace velora
