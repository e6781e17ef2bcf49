// What the window does when a process of its web view fails: WebView2 closes the view for
// good when its browser process exits (a new one must be made) and shows an error page
// when the page's renderer exits (a reload brings the page back). Recreations are
// bounded, so that a browser that keeps failing cannot keep the window busy.
#pragma once

#include <string>

namespace velora {

enum class WebViewRecovery { kNone, kReload, kRecreate, kGiveUp };

// WebView2's failure kinds this window acts on.
inline constexpr int kWebViewBrowserProcessExited = 0;
inline constexpr int kWebViewRenderProcessExited = 1;
inline constexpr int kMaxWebViewRecreations = 3;

// The step for failure `kind` after `recreations` earlier recreations of this run.
WebViewRecovery RecoveryForProcessFailure(int kind, int recreations);

// The activity log's line for the failure and its step.
std::string ProcessFailureLogLine(int kind, WebViewRecovery recovery);

}  // namespace velora
