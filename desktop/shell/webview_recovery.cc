#include "desktop/shell/webview_recovery.h"

#include "internal/runtime/format.h"

namespace velora {

WebViewRecovery RecoveryForProcessFailure(int kind, int recreations) {
  switch (kind) {
    case kWebViewBrowserProcessExited:
      return recreations < kMaxWebViewRecreations ? WebViewRecovery::kRecreate : WebViewRecovery::kGiveUp;
    case kWebViewRenderProcessExited:
      return WebViewRecovery::kReload;
    default:
      // An unresponsive renderer, a subframe's or a helper process: WebView2 recovers
      // or reports again; nothing to do here.
      return WebViewRecovery::kNone;
  }
}

std::string ProcessFailureLogLine(int kind, WebViewRecovery recovery) {
  const char* step = "none";
  switch (recovery) {
    case WebViewRecovery::kReload:
      step = "reload";
      break;
    case WebViewRecovery::kRecreate:
      step = "recreate";
      break;
    case WebViewRecovery::kGiveUp:
      step = "give-up";
      break;
    case WebViewRecovery::kNone:
      break;
  }
  return Sprintf("webview_process_failed kind=%d action=%s", static_cast<int64_t>(kind), step);
}

}  // namespace velora
