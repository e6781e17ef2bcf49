/*
 * Shows or hides the window with its web view, and asks for the page's suspension after a
 * successful hide. SetVisible numbers each request through generation_, and suspensionDone
 * compares that number when the driver reports back, so a late completion is not taken for the
 * newest request's. After Stop both report "stopped" and leave the driver alone.
 */
#include "desktop/shell/webview_activity.h"

namespace velora {

const Error errWebviewSuspensionUnavailable = Error::New("WebView suspension interface is unavailable");

std::shared_ptr<WebviewActivityController> WebviewActivityController::New(
    std::unique_ptr<WebviewActivityDriver> driver) {
  // The constructor is private, out of std::make_shared's reach; shared ownership is needed
  // because SetVisible calls weak_from_this().
  return std::shared_ptr<WebviewActivityController>(new WebviewActivityController(std::move(driver)));
}

void WebviewActivityController::SetVisible(bool visible, std::function<void(const std::string&)> report) {
  if (stopped_) {
    report("stopped");
    return;
  }
  const uint64_t generation = ++generation_;
  visible_ = visible;
  if (visible) {
    const Error resume_err = driver_->Resume();
    const Error show_err = driver_->Show();
    driver_->WindowShow();
    // An unavailable suspension interface alone does not fail a show; any other Resume error or
    // any Show error does, though WindowShow has run by then.
    if (show_err || (resume_err && !resume_err.Is(errWebviewSuspensionUnavailable))) {
      report("visible-failed");
    } else if (resume_err) {
      report("visible-unsupported");
    } else {
      report("visible");
    }
    return;
  }
  const Error hide_err = driver_->Hide();
  driver_->WindowHide();
  if (hide_err) {
    report("hidden-failed");
    return;
  }
  // The driver may keep the callback longer than the controller lives; a weak pointer neither
  // prolongs that life nor dangles.
  std::weak_ptr<WebviewActivityController> weak = weak_from_this();
  const Error suspend_err = driver_->Suspend([weak, generation, report](bool suspended) {
    if (auto self = weak.lock()) {
      self->suspensionDone(generation, suspended, report);
    } else {
      report("stopped");
    }
  });
  if (suspend_err) report(suspend_err.Is(errWebviewSuspensionUnavailable) ? "hidden-unsupported" : "hidden-failed");
}

void WebviewActivityController::suspensionDone(uint64_t generation, bool suspended,
                                               const std::function<void(const std::string&)>& report) {
  if (stopped_) {
    report("stopped");
  } else if (generation == generation_) {
    report(suspended ? "suspended" : "hidden-failed");
  } else if (visible_ && suspended) {
    // A show came in while the page was going to sleep: a shown window must not keep a
    // sleeping page.
    const Error resume_err = driver_->Resume();
    const Error show_err = driver_->Show();
    report(resume_err || show_err ? "stale-visible-failed" : "stale-visible-restored");
  } else {
    // Hide, show, hide take numbers 1, 2 and 3: completion 1 lands here, as visible_ is false
    // again.
    report("stale-ignored");
  }
}

void WebviewActivityController::Stop() {
  stopped_ = true;
  ++generation_;
}

}  // namespace velora
