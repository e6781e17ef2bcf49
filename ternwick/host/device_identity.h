// The runtime's form of a stored identity.
#pragma once

#include "ternwick/exit/runtime.h"
#include "ternwick/state/exit_state.h"

namespace velora::ternwick::host {

// A stored time as the runtime's wall time; times before the runtime clock's range
// (the zero time) become its earliest instant.
exit::WallTime wallTimeOf(state::SysTime t);

// Key, owner, device, control URL, the token reference "network-exit/v1/<key>" and the
// expiry of `record`.
exit::DeviceIdentity deviceIdentityOf(const state::exitIdentityRecord& record);

}  // namespace velora::ternwick::host
