// Puts the page to sleep while the window is hidden and wakes it when it is shown. The
// controller numbers the requests and turns each outcome of the platform's web view into
// a status text for the requester: "visible", "visible-unsupported", "visible-failed",
// "suspended", "hidden-unsupported", "hidden-failed", "stopped", "stale-ignored",
// "stale-visible-restored", "stale-visible-failed".
//
// Every method, and every completion a driver reports, runs on the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/runtime/error.h"

namespace velora {

// The error a driver returns when its web view cannot suspend a page at all.
extern const Error errWebviewSuspensionUnavailable;  // "WebView suspension interface is unavailable"

// The platform's web view and window.
class WebviewActivityDriver {
 public:
  virtual ~WebviewActivityDriver() = default;
  virtual Error Hide() = 0;
  virtual Error Resume() = 0;
  virtual Error Show() = 0;
  // Asks the web view to suspend the page; `done` runs later on the window's thread with
  // whether the page is suspended. An error means that the request was refused.
  virtual Error Suspend(std::function<void(bool suspended)> done) = 0;
  virtual void WindowHide() = 0;
  virtual void WindowShow() = 0;
};

class WebviewActivityController : public std::enable_shared_from_this<WebviewActivityController> {
 public:
  static std::shared_ptr<WebviewActivityController> New(std::unique_ptr<WebviewActivityDriver> driver);

  void SetVisible(bool visible, std::function<void(const std::string& status)> report);
  void Stop();
  bool Stopped() const { return stopped_; }
  bool Visible() const { return visible_ && !stopped_; }

 private:
  explicit WebviewActivityController(std::unique_ptr<WebviewActivityDriver> driver) : driver_(std::move(driver)) {}
  void suspensionDone(uint64_t generation, bool suspended, const std::function<void(const std::string&)>& report);

  std::unique_ptr<WebviewActivityDriver> driver_;
  uint64_t generation_ = 0;
  bool visible_ = true;
  bool stopped_ = false;
};

}  // namespace velora
