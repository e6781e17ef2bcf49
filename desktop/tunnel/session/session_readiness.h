// The reconnect worker's view of a session's physical network: the default gateway of
// the uplink and whether an active interface exists.
#pragma once

#include <memory>

#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/session_hooks.h"

namespace velora {

// Holds the session network weakly; once it is gone there is nothing to wait for.
std::shared_ptr<ReconnectReadiness> NewSessionReadiness(const std::shared_ptr<SessionNetwork>& network);

}  // namespace velora
