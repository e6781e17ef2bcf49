#include "desktop/shell/session_window_win.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

struct SessionTarget {
  std::shared_ptr<GUIApp> app;
  std::shared_ptr<NetworkExitHost> host;
  std::function<void()> quit;
};

std::mutex targetsMu;
std::map<HWND, SessionTarget>& targets() {
  static auto* map = new std::map<HWND, SessionTarget>();
  return *map;
}

bool findTarget(HWND window, SessionTarget* out) {
  std::lock_guard<std::mutex> lock(targetsMu);
  auto it = targets().find(window);
  if (it == targets().end()) return false;
  *out = it->second;
  return true;
}

LRESULT CALLBACK SessionWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  SessionTarget target;
  if (!findTarget(window, &target)) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      if (target.host) target.host->notify("suspending");
      return 1;
    case WM_ENDSESSION:
      if (wparam != 0) {
        // The session ends: the exit refuses new commands and stops at once; Quit then
        // records its intent, closes it and restores the network, apart so that this
        // message returns at once.
        if (target.host) target.host->beginClosing();
        std::thread(target.quit).detach();
      } else if (target.host) {
        target.host->notify("resumed");
      }
      return 0;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMSUSPEND) target.app->notifySystemSuspend();
      if (wparam == PBT_APMRESUMESUSPEND || wparam == PBT_APMRESUMEAUTOMATIC) target.app->notifySystemResume();
      return 1;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

Result<std::function<void()>> startGUIExitSessionNotifications(std::shared_ptr<GUIApp> app,
                                                               std::shared_ptr<NetworkExitHost> host,
                                                               std::function<void()> quit) {
  if (!host) return std::function<void()>([] {});
  struct Shared {
    std::promise<HWND> ready;
    std::promise<void> stopped;
    std::once_flag stopOnce;
    HWND window = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  std::future<HWND> ready = shared->ready.get_future();
  auto stopped = shared->stopped.get_future().share();
  std::thread([shared, target = SessionTarget{std::move(app), std::move(host), std::move(quit)}] {
    const std::wstring name = Utf8ToWide(Sprintf("TernwickLifecycle.%d", static_cast<int64_t>(GetCurrentProcessId())));
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SessionWindowProc;
    wc.hInstance = module;
    wc.lpszClassName = name.c_str();
    if (RegisterClassExW(&wc) == 0) {
      shared->ready.set_value(nullptr);
      shared->stopped.set_value();
      return;
    }
    HWND window = CreateWindowExW(0, name.c_str(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (window == nullptr) {
      UnregisterClassW(name.c_str(), module);
      shared->ready.set_value(nullptr);
      shared->stopped.set_value();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(targetsMu);
      targets()[window] = target;
    }
    shared->ready.set_value(window);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard<std::mutex> lock(targetsMu);
      targets().erase(window);
    }
    UnregisterClassW(name.c_str(), module);
    shared->stopped.set_value();
  }).detach();
  shared->window = ready.get();
  if (shared->window == nullptr) return Error::New("internal_failure");
  return std::function<void()>([shared, stopped] {
    std::call_once(shared->stopOnce, [&] { PostMessageW(shared->window, WM_CLOSE, 0, 0); });
    stopped.wait_for(std::chrono::seconds(2));
  });
}

}  // namespace velora
