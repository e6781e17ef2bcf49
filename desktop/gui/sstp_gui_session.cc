#include "desktop/gui/sstp_gui_session.h"

namespace velora {

Result<std::shared_ptr<GUISession>> newSstpGUISession(const Config&) {
  return Error::New("VPN session is not available yet");
}

}  // namespace velora
