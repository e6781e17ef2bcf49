// Linux has no power library of this kind: the shell listens to logind instead.
#include "desktop/shell/system_power.h"

namespace velora {

Result<GUISystemPowerAPI> loadGUISystemPowerAPI() {
  return Error::New("system power notifications come from logind on this system");
}

}  // namespace velora
