// The default session of the desktop controller: one SstpClient with its PPP bridge
// and per-connection network set-up.
#pragma once

#include <memory>

#include "desktop/gui/gui_session.h"

namespace velora {

Result<std::shared_ptr<GUISession>> newSstpGUISession(const Config& config);

}  // namespace velora
