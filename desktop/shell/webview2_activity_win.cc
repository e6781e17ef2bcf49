/*
 * Hides and shows the WebView2 controller, suspends and resumes its page, and hides or raises the
 * native window. Web view operations read the controller pointer at call time and return a "not
 * ready" error while it is null. Suspend and Resume ask for ICoreWebView2_3 afresh on each call,
 * so the driver itself keeps no web view reference between calls. Suspend ends in two stages: its
 * return value tells whether the request was made, and `done` later gets the outcome through
 * `post`. Hide has to come before Suspend, since TrySuspend needs an invisible controller.
 */
#include "desktop/shell/webview2_activity_win.h"

#include <mutex>

#include "desktop/foundation/os/window_messages_win.h"
#include "internal/runtime/format.h"
#include "internal/runtime/result.h"

namespace velora {
namespace {

namespace wv = webview2;

// HRESULT is signed, so the cast gives %08x an unsigned value: E_FAIL prints as 0x80004005.
Error resultError(const char* step, HRESULT result) {
  return Errorf("%s: WebView2 error 0x%08x", step, static_cast<uint32_t>(result));
}

// A COM reference released when the last holder goes.
using Interface3 = std::shared_ptr<wv::ICoreWebView2_3>;

class WebView2ActivityDriver final : public WebviewActivityDriver {
 public:
  WebView2ActivityDriver(HWND window, wv::ICoreWebView2Controller* const* controller,
                         std::function<void(std::function<void()>)> post, std::function<bool()> stopped)
      : window_(window), controller_(controller), post_(std::move(post)), stopped_(std::move(stopped)) {}

  Error Hide() override { return setVisible(FALSE); }
  Error Show() override { return setVisible(TRUE); }

  Error Resume() override {
    Result<Interface3> view = activityInterface();
    if (!view.ok()) return view.error();
    if (HRESULT hr = (*view)->Resume(); FAILED(hr)) return resultError("Resume", hr);
    BOOL suspended = FALSE;
    if (HRESULT hr = (*view)->get_IsSuspended(&suspended); FAILED(hr)) return resultError("IsSuspended", hr);
    if (suspended) return Error::New("WebView remained suspended after Resume");
    return Error();
  }

  Error Suspend(std::function<void(bool)> done) override {
    Result<Interface3> got = activityInterface();
    if (!got.ok()) return got.error();
    Interface3 view = *got;
    // Shared by copies of the callback, so a repeated Invoke posts nothing and `done` runs at most
    // once.
    auto once = std::make_shared<std::once_flag>();
    auto* handler = wv::NewHandler<HRESULT, BOOL>(
        wv::kTrySuspendCompletedIID,
        [view, once, done = std::move(done), post = post_, stopped = stopped_](HRESULT code, BOOL ok) -> HRESULT {
          // The lambda copies `post` and `stopped` instead of capturing `this`, so an answer that
          // arrives after the driver is gone still works.
          std::call_once(*once, [&] {
            post([view, done, stopped, succeeded = code == S_OK && ok != FALSE] {
              if (stopped()) {
                done(false);
                return;
              }
              BOOL suspended = FALSE;
              done(succeeded && SUCCEEDED(view->get_IsSuspended(&suspended)) && suspended != FALSE);
            });
          });
          return S_OK;
        });
    const HRESULT hr = view->TrySuspend(handler);
    // Released before `hr` is tested so that the failure path drops it too; if TrySuspend took no
    // reference, this frees the handler and `done` with it, and the returned error is the only
    // report.
    handler->Release();  // the web view holds its own while the request is open
    if (FAILED(hr)) return resultError("TrySuspend", hr);
    return Error();
  }

  void WindowHide() override { ShowWindow(window_, SW_HIDE); }
  void WindowShow() override { BringWindowForward(window_); }

 private:
  Error setVisible(BOOL visible) {
    if (*controller_ == nullptr) return Error::New("WebView controller not ready");
    if (HRESULT hr = (*controller_)->put_IsVisible(visible); FAILED(hr)) return resultError("IsVisible", hr);
    return Error();
  }

  Result<Interface3> activityInterface() {
    if (*controller_ == nullptr) return Error::New("WebView controller not ready");
    wv::ICoreWebView2* core = nullptr;
    (*controller_)->get_CoreWebView2(&core);
    if (core == nullptr) return Error::New("WebView core not ready");
    void* out = nullptr;
    const HRESULT hr = core->QueryInterface(wv::kCoreWebView2_3IID, &out);
    // QueryInterface took its own reference, so `core` is dropped here, ahead of the checks, and
    // no early return can leak it.
    core->Release();
    if (hr == E_NOINTERFACE) return errWebviewSuspensionUnavailable;  // an older runtime
    if (FAILED(hr)) return resultError("QueryInterface", hr);
    if (out == nullptr) return resultError("QueryInterface", HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    // Takes over the reference from QueryInterface; copies share it and the last one calls Release
    // once.
    return Interface3(static_cast<wv::ICoreWebView2_3*>(out), [](wv::ICoreWebView2_3* p) { p->Release(); });
  }

  const HWND window_;
  // Points at the owner's variable, which must outlive the driver; a controller created or cleared
  // later is seen at the next call.
  wv::ICoreWebView2Controller* const* const controller_;
  const std::function<void(std::function<void()>)> post_;
  const std::function<bool()> stopped_;
};

}  // namespace

std::unique_ptr<WebviewActivityDriver> NewWebView2ActivityDriver(HWND window,
                                                                 wv::ICoreWebView2Controller* const* controller,
                                                                 std::function<void(std::function<void()>)> post,
                                                                 std::function<bool()> stopped) {
  return std::make_unique<WebView2ActivityDriver>(window, controller, std::move(post), std::move(stopped));
}

}  // namespace velora
