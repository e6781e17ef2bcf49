/*
 * Checks the recovery step chosen for each failure kind together with the log line built from it.
 * Both functions depend on their arguments alone, so one table covers them without a window or a
 * web view.
 */
#include "desktop/shell/webview_recovery.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// With the limit at 3, a browser exit after 2 recreations still recreates and one after 3 gives
// up. The row with 99 shows that reloads ignore that count, and -1 that an unknown kind falls
// through to no action.
TEST(WebViewRecoveryTest, StepPerFailureKindTable) {
  struct Case {
    int kind;
    int recreations;
    WebViewRecovery want;
    const char* line;
  } const cases[] = {
      {kWebViewBrowserProcessExited, 0, WebViewRecovery::kRecreate, "webview_process_failed kind=0 action=recreate"},
      {kWebViewBrowserProcessExited, kMaxWebViewRecreations - 1, WebViewRecovery::kRecreate,
       "webview_process_failed kind=0 action=recreate"},
      {kWebViewBrowserProcessExited, kMaxWebViewRecreations, WebViewRecovery::kGiveUp,
       "webview_process_failed kind=0 action=give-up"},
      {kWebViewRenderProcessExited, 0, WebViewRecovery::kReload, "webview_process_failed kind=1 action=reload"},
      {kWebViewRenderProcessExited, 99, WebViewRecovery::kReload, "webview_process_failed kind=1 action=reload"},
      {2, 0, WebViewRecovery::kNone, "webview_process_failed kind=2 action=none"},   // renderer unresponsive
      {3, 0, WebViewRecovery::kNone, "webview_process_failed kind=3 action=none"},   // a subframe's renderer
      {6, 0, WebViewRecovery::kNone, "webview_process_failed kind=6 action=none"},   // GPU process
      {-1, 0, WebViewRecovery::kNone, "webview_process_failed kind=-1 action=none"},
  };
  for (const Case& c : cases) {
    // Adds the row's expected line to a failure message, since the rows have no names.
    SCOPED_TRACE(c.line);
    const WebViewRecovery got = RecoveryForProcessFailure(c.kind, c.recreations);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ProcessFailureLogLine(c.kind, got), c.line);
  }
}

}  // namespace
}  // namespace velora
