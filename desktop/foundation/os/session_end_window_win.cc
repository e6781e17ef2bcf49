/*
 * Answers the session and power messages, either inside another window's procedure or in a hidden
 * window made for them. StartSessionEndWindow creates that window on a detached thread, which runs
 * its message loop and keeps the handlers alive. Messages pass through SessionEndWindowProc to
 * HandleSessionEndMessage, which calls the handlers on the window's thread. Two promises link the
 * threads: one reports the window or its failure, the other the end of the thread.
 */
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/foundation/os/session_end.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {

bool HandleSessionEndMessage(const SessionEndHandlers& handlers, uintptr_t window_handle, unsigned message,
                             uintptr_t wparam, intptr_t* result) {
  HWND window = reinterpret_cast<HWND>(window_handle);
  switch (message) {
    case WM_QUERYENDSESSION:
      // The reason names what the wait is for should the user look at the blocking
      // programs; it is only shown while a window holds back its answer.
      ShutdownBlockReasonCreate(window, Utf8ToWide(handlers.blockReason).c_str());
      // Only a notice: the restore waits for WM_ENDSESSION, since the end can still be cancelled.
      if (handlers.querying) handlers.querying();
      *result = TRUE;
      return true;
    case WM_ENDSESSION:
      // Nonzero means the session really ends, zero that it goes on after all.
      if (wparam != 0) {
        // Blocks the window's thread on purpose: the message stays unanswered until the handler
        // returns.
        if (handlers.restore) handlers.restore(handlers.limit);
      } else if (handlers.cancelled) {
        handlers.cancelled();
      }
      ShutdownBlockReasonDestroy(window);
      *result = 0;
      return true;
    case WM_POWERBROADCAST:
      // Returning false leaves *result untouched and the message to the window's default handling.
      if (!handlers.power) return false;
      if (wparam == PBT_APMSUSPEND) handlers.power(true);
      // Windows can send both messages for one wake-up, so the handler may hear "resumed" twice in
      // a row.
      if (wparam == PBT_APMRESUMESUSPEND || wparam == PBT_APMRESUMEAUTOMATIC) handlers.power(false);
      *result = TRUE;
      return true;
    default:
      return false;
  }
}

namespace {

// The handlers travel as the creation parameter and are stored in the window at WM_NCCREATE.
// Messages that arrive earlier find a null pointer and get the default handling.
LRESULT CALLBACK SessionEndWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* handlers = reinterpret_cast<const SessionEndHandlers*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    // Ends the message loop, which lets the thread clean up and finish.
    PostQuitMessage(0);
    return 0;
  }
  intptr_t result = 0;
  if (handlers != nullptr &&
      HandleSessionEndMessage(*handlers, reinterpret_cast<uintptr_t>(window), message, wparam, &result)) {
    return result;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

Result<std::function<void()>> StartSessionEndWindow(const std::string& class_name,
                                                    std::shared_ptr<const SessionEndHandlers> handlers) {
  // Owned jointly by the window's thread and the stop function, so either may outlast the other.
  struct Shared {
    std::promise<HWND> ready;
    std::promise<void> stopped;
    std::once_flag stop_once;
    HWND window = nullptr;
    DWORD error = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::future<HWND> ready = shared->ready.get_future();
  auto stopped = shared->stopped.get_future().share();
  // Capturing `handlers` keeps them alive while the window holds only a raw pointer to them.
  std::thread([shared, handlers, name = Utf8ToWide(class_name)] {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SessionEndWindowProc;
    wc.hInstance = module;
    wc.lpszClassName = name.c_str();
    if (RegisterClassExW(&wc) == 0) {
      // Stored before `ready` is set, so the starting thread sees it once ready.get() returns.
      shared->error = GetLastError();
      shared->ready.set_value(nullptr);
      shared->stopped.set_value();
      return;
    }
    // Top-level and never shown: a message-only window hears no session or power
    // broadcasts.
    HWND window = CreateWindowExW(0, name.c_str(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module,
                                  const_cast<SessionEndHandlers*>(handlers.get()));
    if (window == nullptr) {
      shared->error = GetLastError();
      UnregisterClassW(name.c_str(), module);
      shared->ready.set_value(nullptr);
      shared->stopped.set_value();
      return;
    }
    shared->ready.set_value(window);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Frees the class name, so a later window can register it again.
    UnregisterClassW(name.c_str(), module);
    shared->stopped.set_value();
  }).detach();
  // Blocks until the window exists or its creation has failed.
  shared->window = ready.get();
  if (shared->window == nullptr) {
    return Errorf("create the session window %s: system error %d", class_name, static_cast<int64_t>(shared->error));
  }
  return std::function<void()>([shared, stopped] {
    // Posted rather than destroyed here, because only the thread that created a window may destroy
    // it. If that thread is busy in a restore, the message stays queued and the wait below can run
    // out first.
    std::call_once(shared->stop_once, [&] { PostMessageW(shared->window, WM_CLOSE, 0, 0); });
    stopped.wait_for(std::chrono::seconds(2));
  });
}

}  // namespace velora
