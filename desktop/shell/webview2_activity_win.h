// The window's web view put to sleep and woken through WebView2: the controller's
// visibility, ICoreWebView2_3's TrySuspend and Resume, and its suspended flag, which is
// asked after each step because WebView2 reports a suspension as done once the request
// has reached the page's process.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "desktop/shell/webview2_win.h"
#include "desktop/shell/webview_activity.h"

namespace velora {

// `controller` is read at each call (empty until the web view exists); `post` runs a
// function on the window's thread; `stopped` tells whether the window has begun to quit.
std::unique_ptr<WebviewActivityDriver> NewWebView2ActivityDriver(HWND window,
                                                                 webview2::ICoreWebView2Controller* const* controller,
                                                                 std::function<void(std::function<void()>)> post,
                                                                 std::function<bool()> stopped);

}  // namespace velora
