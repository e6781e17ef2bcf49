// The page contract: every controller operation the page may call, bound under its
// method name with its arguments decoded from JSON and its result encoded to JSON.
#pragma once

#include <memory>

#include "desktop/shell/gui_page_controller.h"
#include "desktop/shell/page_bridge.h"

namespace velora {

void BindGUIPage(PageBridge& bridge, std::shared_ptr<GUIPageController> controller);
// The network exit's part of the contract (gui_page_exit_bindings.cc).
void BindNetworkExitPage(PageBridge& bridge, std::shared_ptr<GUIPageController> controller);

}  // namespace velora
